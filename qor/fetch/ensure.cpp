#include "qor/fetch/ensure.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/base/values/utf8.hpp"
#include "core/collect/admission.hpp"
#include "core/transport/engine/ensure.hpp"
#include "core/transport/http/http.hpp"
#include "qor/fetch/fetch.hpp"
#include "qor/flags.hpp"

namespace qor::ensure {

namespace {

namespace core_ensure = morvelin_core::ensure;
namespace transport = morvelin_core::transport;
using morvelin_core::err::Code;
using morvelin_core::err::Refusal;
using qor::fetch::event_text;

// Lines of one run: the progress callback runs on the core's threads, so
// one mutex keeps every line whole.
struct Say {
  std::mutex mutex;
  void operator()(const std::string& line) {
    std::lock_guard lock(mutex);
    (void)morvelin_core::sys::write_all(STDOUT_FILENO, line + "\n");  // a lost line changes no status
  }
};

// Refusals a rerun cannot mend: bad bytes or ids, a store of another era,
// permission, policy, redirects, TLS trust and credentials.
constexpr std::array kFinal = {Code::MALFORMED_DIGEST, Code::OBJECT_ID_MISMATCH, Code::LENGTH_MISMATCH,
                               Code::WHOLE_DIGEST_MISMATCH, Code::STORE_ERA, Code::OBJECT_CORRUPT,
                               Code::PERMISSION_DENIED, Code::SOURCE_NOT_ALLOWED, Code::REDIRECT_REFUSED,
                               Code::TLS_UNTRUSTED, Code::CREDENTIAL_REQUIRED};

constexpr std::string_view kHubRequired = "--hub <base-url> is required\n";

bool resumable(Code code) { return std::find(kFinal.begin(), kFinal.end(), code) == kFinal.end(); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const std::size_t a = s.find_first_not_of(kBlank);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kBlank) - a + 1);
}

// A --sample-seconds value; 5 when absent (the dispatcher refused a value
// that is not seconds).
double sample_seconds(const Flags& flags) {
  const std::optional<std::string> text = flag(flags, "sample-seconds");
  return text ? qor::flags::seconds_value(*text).value_or(5.0) : 5.0;
}

std::string progress_line(const core_ensure::Event& e) {
  return fmt::format(
      R"({{"event":"ensure.progress","model":{},"step":{},"phase":"{}","bytes_done":{},"bytes_total":{},)"
      R"("rate":{:.1f},"attempt":{}}})",
      event_text(e.model), event_text(e.step), core_ensure::as_str(e.phase), e.bytes_done, e.bytes_total, e.rate,
      e.attempt);
}

std::string result_line(const core_ensure::Ensured& r) {
  return fmt::format(
      R"({{"event":"ensure.result","model":{},"release":{},"lane":{},"scope":{},"manifest":"sha256:{}",)"
      R"("manifest_length":{},"bytes_total":{},"bytes_held":{},"bytes_fetched":{},"bytes_cached":{},)"
      R"("cache_written_bytes":{},"collected_bytes":{},"attempts":{},"joined":{},"seconds":{:.3f}}})",
      event_text(r.model), event_text(r.release), event_text(r.lane), event_text(r.scope), r.manifest,
      r.manifest_length, r.bytes_total, r.bytes_held, r.bytes_fetched, r.bytes_cached, r.cache_written_bytes,
      r.collected_bytes, r.attempts, r.joined, r.seconds);
}

// The one line of a refused ensure. A refusal of the command line itself
// is never resumable: the same line fails the same way again.
std::string refused_line(const Refusal& r, bool command_line, std::string_view model, std::string_view step) {
  return fmt::format(R"({{"event":"ensure.refused","code":"{}","resumable":{},"detail":{},"model":{},"step":{}}})",
                     morvelin_core::err::as_str(r.code), !command_line && resumable(r.code), event_text(r.detail),
                     event_text(model), event_text(step));
}

std::string pressure_refused_line(const Refusal& r) {
  return fmt::format(R"({{"event":"pressure.refused","code":"{}","detail":{}}})", morvelin_core::err::as_str(r.code),
                     event_text(r.detail));
}

// Everything of the word that can refuse, so that every refusal becomes
// the one "ensure.refused" line.
morvelin_core::err::Result<core_ensure::Ensured> run(const std::string& root, const std::string& ref,
                                                     const std::string& hub, const std::string& step,
                                                     const Flags& flags, transport::policy::SourcePolicy policy,
                                                     Say& say) {
  if (const std::optional<std::string> ca = flag(flags, "ca-file")) {
    const std::string pem = MV_TRY(morvelin_core::sys::read_file(*ca, transport::http::kTrustRootsCap));
    MV_TRY(transport::http::trust_roots(
        std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size())));
  }
  std::string spec;
  if (const std::optional<std::string> file = flag(flags, "credential-file")) {
    spec = morvelin_core::err::lossy(MV_TRY(morvelin_core::sys::read_file(*file, transport::hub::kCredentialCap)));
  } else if (const char* env = std::getenv("QOR_CREDENTIAL"); env && morvelin_core::utf8::valid(env)) {
    spec = env;
  }
  const std::string host = MV_TRY(transport::policy::base_host(hub));
  const transport::hub::ScopedHeaders credential =
      MV_TRY(transport::hub::credential_from_spec(trim(spec), {host}));
  const morvelin_core::store::Store store = MV_TRY(morvelin_core::store::Store::open(root));
  const core_ensure::EnsureRequest request{
      .store = store,
      .hub = hub,
      .refspec = ref,
      .lane = flag(flags, "lane").value_or(""),
      .step = step,
      .credential = credential,
      .policy = std::move(policy),
      .keep = flag_all(flags, "keep"),
      .cancellation = nullptr,
      .streams = flag_num(flags, "streams", 128),
      .streams_start = flag_num(flags, "streams-start", 16),
      .sample_seconds = sample_seconds(flags),
      .progress = [&say](const core_ensure::Event& e) { say(progress_line(e)); },
  };
  return core_ensure::ensure(request);
}

}  // namespace

int cmd_ensure(Operands w, const Flags& flags) {
  const std::optional<std::string> hub = flag(flags, "hub");
  if (!hub) return usage_line(kHubRequired);
  Say say;
  const std::string model = core_ensure::model_of(w[1]);
  const std::string step = flag(flags, "step").value_or("");
  auto policy = qor::fetch::source_policy(flags);
  if (!policy) {
    say(refused_line(policy.error(), true, model, step));
    return 1;
  }
  auto ensured = run(w[0], w[1], *hub, step, flags, std::move(*policy), say);
  if (ensured) {
    say(result_line(*ensured));
    return 0;
  }
  say(refused_line(ensured.error(), false, model, step));
  return 1;
}

namespace {

// A command line whose flags stop the word ends with the word's event too,
// and with the status every refused event has: a supervisor tells a
// refusal from a usage error by the status alone. The one usage error is a
// missing hub, told first whatever else is wrong with the line.
int ensure_stopped(Operands w, const Flags& flags, const Refusal& r) {
  if (!flag(flags, "hub")) return usage_line(kHubRequired);
  Say say;
  say(refused_line(r, true, core_ensure::model_of(w[1]), flag(flags, "step").value_or("")));
  return 1;
}

int pressure_stopped(Operands, const Flags&, const Refusal& r) {
  Say say;
  say(pressure_refused_line(r));
  return 1;
}

}  // namespace

int cmd_pressure(Operands w, const Flags& flags) {
  Say say;
  const std::vector<std::string> keep = flag_all(flags, "keep");
  auto relief = [&]() -> morvelin_core::err::Result<core_ensure::admission::Relief> {
    const morvelin_core::store::Store store = MV_TRY(morvelin_core::store::Store::open(w[0]));
    return core_ensure::admission::relieve(store, keep);
  }();
  if (!relief) {
    say(pressure_refused_line(relief.error()));
    return 1;
  }
  say(fmt::format(R"({{"event":"pressure","pressure":{},"collected_bytes":{},"capacity_bytes":{},)"
                  R"("available_bytes":{},"unable":{}}})",
                  relief->pressure, relief->collected_bytes, relief->capacity_bytes, relief->available_bytes,
                  relief->unable ? event_text(*relief->unable) : std::string("null")));
  return 0;
}

Routes routes() {
  return {
      {{"ensure"}, 2, cmd_ensure, "ensure <root> <ref>", ensure_stopped},
      {{"pressure"}, 1, cmd_pressure, "pressure <root>", pressure_stopped},
  };
}

}  // namespace qor::ensure
