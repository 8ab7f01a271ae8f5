# Sourced by the transfer benchmarks: a throwaway test CA with a loopback
# server certificate, and nginx serving a directory over TLS on a free
# loopback port. Needs WORK (the benchmark's scratch directory) set.
#
#   bench_scratch <name>    makes WORK under $BASE, removed (and nginx stopped) on exit
#   now, secs <t0> <t1>     a clock reading, and the seconds between two
#   bench_object <mib>      writes $WORK/www/object of <mib> MiB of random bytes;
#                           sets DIGEST and LENGTH
#   tls_ca                  writes $WORK/ca.pem, $WORK/server.pem, $WORK/server.key
#   tls_nginx <www> [<n>]   serves <www> with <n> worker connections (default 256),
#                           over TLS and, on a second port, plain;
#                           sets PORT, NGINX_PID, BASE_URL and PLAIN_URL
#   wait_for <url>          until a one-byte ranged GET of <url> answers (5 s at most)
#   free_port               prints a free loopback TCP port

bench_scratch() {
  WORK=$(mktemp -d "$BASE/$1-bench.XXXXXX")
  NGINX_PID=
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null
  chmod -R u+w "$WORK" 2>/dev/null
  rm -rf "$WORK"
}

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

bench_object() {
  mkdir -p "$WORK/www"
  head -c $(($1 * 1048576)) /dev/urandom >"$WORK/www/object"
  DIGEST=$(openssl dgst -sha256 -r "$WORK/www/object" | cut -d' ' -f1)
  LENGTH=$(stat -c %s "$WORK/www/object")
}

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
  _plain=$(free_port)
  _t="$WORK/nginx-tmp"
  mkdir -p "$_t"
  cat >"$WORK/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $WORK/nginx.pid; error_log $WORK/error.log;
events { worker_connections ${2:-256}; }
http { access_log off; sendfile on; keepalive_timeout 60s;
  client_body_temp_path $_t; proxy_temp_path $_t; fastcgi_temp_path $_t; uwsgi_temp_path $_t; scgi_temp_path $_t;
  server { listen 127.0.0.1:$PORT ssl; ssl_certificate $WORK/server.pem; ssl_certificate_key $WORK/server.key;
           root $1; }
  server { listen 127.0.0.1:$_plain; root $1; } }
CONF
  /usr/sbin/nginx -q -p "$WORK" -e "$WORK/error.log" -c "$WORK/nginx.conf" &
  NGINX_PID=$!
  BASE_URL="https://127.0.0.1:$PORT"
  PLAIN_URL="http://127.0.0.1:$_plain"
}

wait_for() {
  for _ in $(seq 100); do curl -s --max-time 2 -o /dev/null --cacert "$WORK/ca.pem" -r 0-0 "$1" && return 0; sleep 0.05; done
  echo "nothing answers at $1" >&2
  return 1
}
