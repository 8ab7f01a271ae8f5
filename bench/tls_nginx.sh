# Sourced by the transfer benchmarks: a throwaway test CA with a loopback
# server certificate, and nginx serving a directory over TLS on a free
# loopback port. Needs WORK (the benchmark's scratch directory) set.
#
#   tls_ca                  writes $WORK/ca.pem, $WORK/server.pem, $WORK/server.key
#   tls_nginx <www> [<n>]   serves <www> with <n> worker connections (default 256);
#                           sets PORT, NGINX_PID and BASE_URL
#   wait_for <url>          until a one-byte ranged GET of <url> answers (5 s at most)
#   free_port               prints a free loopback TCP port

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

tls_ca() {
  (
    cd "$WORK"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
      -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
      -out server.pem 2>/dev/null
  )
}

tls_nginx() {
  PORT=$(free_port)
  _t="$WORK/nginx-tmp"
  mkdir -p "$_t"
  cat >"$WORK/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $WORK/nginx.pid; error_log $WORK/error.log;
events { worker_connections ${2:-256}; }
http { access_log off; sendfile on; keepalive_timeout 60s;
  client_body_temp_path $_t; proxy_temp_path $_t; fastcgi_temp_path $_t; uwsgi_temp_path $_t; scgi_temp_path $_t;
  server { listen 127.0.0.1:$PORT ssl; ssl_certificate $WORK/server.pem; ssl_certificate_key $WORK/server.key;
           root $1; } }
CONF
  /usr/sbin/nginx -q -p "$WORK" -e "$WORK/error.log" -c "$WORK/nginx.conf" &
  NGINX_PID=$!
  BASE_URL="https://127.0.0.1:$PORT"
}

wait_for() {
  for _ in $(seq 100); do curl -s -o /dev/null --cacert "$WORK/ca.pem" -r 0-0 "$1" && return 0; sleep 0.05; done
  echo "nothing answers at $1" >&2
  return 1
}
