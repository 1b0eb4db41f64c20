// The subscriber auto-add exchange. A nudge starts one pass; a pass re-reads the
// Substack profile when that is due, then, when Substack is connected and the
// gate is open, claims up to four batches from the product's backend, imports
// each through an import window and reports each outcome back.
//
// Failure modes and their guards:
// - The sign-in token goes only to the product's backend (auto_add_base), in an
//   Authorization header libcurl never logs, and no redirect is followed.
// - One pass at a time: the running flag covers the whole pass.
// - A back-off the backend asked for (retryAfterMs) is kept apart from the
//   host's own, and no nudge clears it.
// - A quit or crash between an import and its report must not import the same
//   batch again: each batch is written to a small file before its import, with
//   its outcome once known. Unreported outcomes are reported at the next
//   exchange ("uncertain" when the import never finished), and a batch the
//   backend hands out again is answered from the file instead of imported.
//   The backend identifies batches only by their id, so that is the limit.
#include "substack_subscriber_sync.hpp"

#include <algorithm>

#include "context/settings.hpp"
#include "fw/http.hpp"
#include "fw/log.hpp"
#include "fw/runtime.hpp"
#include "fw/url.hpp"
#include "host.hpp"
#include "log_targets.hpp"
#include "service_views.hpp"
#include "state.hpp"
#include "substack_channel.hpp"
#include "substack_status.hpp"
#include "substack_subscriber_import.hpp"
#include "text.hpp"

namespace ivlo {
namespace {

int64_t now_ms() { return static_cast<int64_t>(fw::now_unix_ms()); }
int64_t now_secs() { return now_ms() / 1000; }

struct ClaimBatchCodec {
    using Value = ClaimBatch;
    static constexpr bool kInCommandForm = false;
    static fw::Result<Value> read(JsonReader& r);
    static fw::Status write(PrettyWriter& w, const Value& v, const std::string&) {
        w.begin_object().key("batchId").value(std::string_view(v.batch_id)).key("emails").begin_array();
        for (const auto& e : v.emails) w.value(std::string_view(e));
        w.end_array().end_object();
        return fw::ok();
    }
};

constexpr Field<ClaimBatch> kBatchFields[] = {
    field<&ClaimBatch::batch_id, TextCodec>("batchId", Need::Required),
    field<&ClaimBatch::emails, TextListCodec>("emails", Need::Required),
};

fw::Result<ClaimBatch> ClaimBatchCodec::read(JsonReader& r) {
    return read_record<ClaimBatch>(r, kBatchFields, {"struct ClaimBatch"});
}

constexpr Field<Claim> kClaimFields[] = {
    // `enabled` is required though `more` beside it may be absent.
    field<&Claim::enabled, FlagCodec>("enabled", Need::Required),
    field<&Claim::publication_id, TextCodec>("publicationId"),
    field<&Claim::batch, ClaimBatchCodec>("batch"),
    field<&Claim::more, FlagCodec>("more"),
    field<&Claim::retry_after_ms, U64Codec>("retryAfterMs"),
    field<&Claim::account_id, TextCodec>("accountId"),
};

// ---- the batch file ----

struct RememberedBatch {
    std::string batch_id;
    std::string status;
    std::optional<std::string> error;
    bool reported = false;
};

std::recursive_mutex& batches_lock() {
    static std::recursive_mutex mu;
    return mu;
}

std::vector<RememberedBatch> batches_from_json(const Json& j) {
    std::vector<RememberedBatch> out;
    if (!j.is_object() || !j.contains("batches") || !j["batches"].is_array()) return out;
    for (const auto& b : j["batches"]) {
        if (!b.is_object() || !b.contains("batchId") || !b["batchId"].is_string()) continue;
        RememberedBatch r;
        r.batch_id = b["batchId"].get<std::string>();
        r.status = b.value("status", std::string("uncertain"));
        if (b.contains("error") && b["error"].is_string()) r.error = b["error"].get<std::string>();
        r.reported = b.value("reported", false);
        out.push_back(std::move(r));
    }
    return out;
}

std::string batches_to_text(const std::vector<RememberedBatch>& batches) {
    Json list = Json::array();
    for (const auto& b : batches) {
        Json e = {{"batchId", b.batch_id}, {"status", b.status}, {"reported", b.reported}};
        if (b.error) e["error"] = *b.error;
        list.push_back(std::move(e));
    }
    return Json{{"batches", std::move(list)}}.dump(2, ' ', false, Json::error_handler_t::replace);
}

// An unreadable file reads as empty: it only ever holds what this exchange wrote.
std::vector<RememberedBatch> load_batches(const fw::App& app) {
    std::lock_guard lk(batches_lock());
    auto bytes = read_state_file(app, kSyncBatchesFile);
    if (!bytes.ok() || !*bytes) return {};
    auto parsed = parse_json_value(**bytes);
    return parsed.ok() ? batches_from_json(*parsed) : std::vector<RememberedBatch>{};
}

fw::Status save_batches(const fw::App& app, std::vector<RememberedBatch> batches) {
    // The oldest reported ones go first when the list is full.
    while (batches.size() > kRememberedBatches) {
        auto it = std::find_if(batches.begin(), batches.end(), [](const auto& b) { return b.reported; });
        batches.erase(it == batches.end() ? batches.begin() : it);
    }
    std::lock_guard lk(batches_lock());
    return write_state_file(app, kSyncBatchesFile, batches_to_text(batches));
}

RememberedBatch* find_batch(std::vector<RememberedBatch>& batches, const std::string& id) {
    for (auto& b : batches)
        if (b.batch_id == id) return &b;
    return nullptr;
}

// The outcome of an import that was under way when the process ended.
constexpr const char* kInterrupted = "Substack import interrupted. Check your Subscribers page.";

struct Exchange {
    const fw::App& app;
    const SyncDeps& deps;
    std::string base;
    std::string token;

    bool report(const BatchResult& r) {
        // Any answer counts as delivered; only a transport failure keeps it for the next exchange.
        return deps.post(base + "/result", token, serialize_batch_result(r)).ok();
    }

    void log_report(const BatchResult& r) {
        FW_INFO(kLogSubscriberSync, "substack: auto-add batch {} -> {}", r.batch_id, r.status);
    }
};

bool is_loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

}  // namespace

fw::Result<Claim> parse_claim(std::string_view body) {
    return parse_record<Claim>(body, kClaimFields, {"struct Claim"});
}

std::string cut_code_points(std::string_view text, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // A code point starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

BatchResult batch_report(const std::string& batch_id, const fw::Result<Json>& outcome) {
    Json result =
        outcome.ok() ? *outcome : Json{{"ok", false}, {"status", "uncertain"}, {"error", outcome.error().text}};
    BatchResult r;
    r.batch_id = batch_id;
    const bool ok =
        result.is_object() && result.contains("ok") && result["ok"].is_boolean() && result["ok"].get<bool>();
    if (ok) {
        r.status = "submitted";
    } else {
        auto st = result.is_object() && result.contains("status") && result["status"].is_string()
                      ? result["status"].get<std::string>()
                      : std::string();
        r.status = st == "not_sent" ? "not_sent" : "uncertain";
    }
    if (result.is_object() && result.contains("error") && result["error"].is_string())
        r.error = cut_code_points(result["error"].get<std::string>(), kReportErrorCut);
    return r;
}

std::string serialize_batch_result(const BatchResult& r) {
    std::string out = "{\"batchId\":" + json_quote(r.batch_id) + ",\"status\":" + json_quote(r.status);
    if (r.error) out += ",\"error\":" + json_quote(*r.error);
    return out + "}";
}

fw::Result<std::string> auto_add_base(const std::string& api_base_url) {
    std::string_view b = api_base_url;
    while (b.ends_with('/')) b.remove_suffix(1);
    const std::string base = std::string(b) + kAutoAddPath;
    auto u = fw::Url::parse(base);
    if (!u) return fw::Error("the backend address does not parse");
    if (!u->username().empty() || !u->password().empty() || !u->search().empty() || !u->hash().empty())
        return fw::Error("the backend address carries more than a place");
    const std::string domain = IVLO_SETTING_PRODUCT_DOMAIN;
    const std::string host = u->host();
    if (u->scheme() == "https" && (host == domain || host.ends_with("." + domain))) return base;
    // The build's own backend: its https origin when shipped, a loopback fake in a test build.
    auto own = fw::Url::parse(IVLO_SETTING_API_BASE_URL);
    if (own && u->origin() == own->origin() &&
        (u->scheme() == "https" || (u->scheme() == "http" && is_loopback_host(host))))
        return base;
    return fw::Error("the sign-in token is not sent to " + u->origin());
}

SyncDeps default_sync_deps(const fw::App& app) {
    SyncDeps d;
    d.post = [](const std::string& url, const std::string& token, const std::string& body) -> fw::Result<std::string> {
        fw::http::ClientOptions o;
        o.connect_timeout = kBackendTimeout;
        o.total_timeout = kBackendTimeout;
        o.max_redirects = 0;
        o.max_response_bytes = 1u << 20;
        fw::http::Client client(o);
        FW_TRY_ASSIGN(
            fw::http::Response r,
            client.post(url, {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body));
        return std::move(r.body);
    };
    d.import = [app](const Json& request) { return run_subscriber_import(app, request); };
    d.read_profile = [app] { return read_substack_profile(app); };
    return d;
}

int64_t sync_gate_opens_at(const SubscriberSyncGate& gate) {
    return std::max(gate.next_sync_at.load(), gate.retry_at.load());
}

void sync_substack_subscribers(const fw::App& app, const SyncDeps& deps) {
    auto& gate = app.state<SubscriberSyncGate>();
    auto state = load_desktop_state(app);
    if (!state.ok() || !state->refresh_token || !state->api_base_url) return;
    auto base = auto_add_base(*state->api_base_url);
    if (!base.ok()) {
        FW_WARN(kLogSubscriberSync, "substack: auto-add skipped: {}", base.error().text);
        gate.next_sync_at = now_secs() + kBackoffSecs;
        return;
    }
    auto token = open_token(app, *state->refresh_token);
    if (!token.ok()) {
        // The key may come back later (a keyring that did not answer yet).
        FW_WARN(kLogSubscriberSync, "substack: auto-add skipped: the sign-in token could not be opened");
        return;
    }
    Exchange ex{app, deps, *base, *token};

    std::vector<RememberedBatch> batches = load_batches(app);
    bool changed = false;
    for (auto& b : batches) {
        if (b.reported) continue;
        if (ex.report({b.batch_id, b.status, b.error})) {
            b.reported = true;
            changed = true;
        }
    }
    if (changed) (void)save_batches(app, batches);

    for (int step = 0; step < kClaimSteps; ++step) {
        auto answer = deps.post(*base + "/claim", *token, "{}");
        auto claim = answer.ok() ? parse_claim(*answer) : fw::Result<Claim>(answer.error());
        if (!claim.ok() || !claim->enabled) {
            gate.next_sync_at = now_secs() + kBackoffSecs;
            return;
        }
        if (claim->retry_after_ms) {
            const int64_t wait = std::max<int64_t>(
                kMinRetrySecs,
                static_cast<int64_t>(std::min<uint64_t>(*claim->retry_after_ms / 1000, uint64_t(1) << 40)));
            const int64_t at = now_secs() + wait;
            gate.next_sync_at = at;
            gate.retry_at = at;
            return;
        }
        if (!claim->batch || !claim->account_id || !claim->publication_id) return;
        const ClaimBatch& batch = *claim->batch;

        BatchResult r;
        if (RememberedBatch* known = find_batch(batches, batch.batch_id)) {
            // Handed out again: the earlier outcome stands; nothing is imported twice.
            r = {known->batch_id, known->status, known->error};
        } else {
            batches.push_back({batch.batch_id, "uncertain", std::string(kInterrupted), false});
            FW_MUST(save_batches(app, batches), kLogSubscriberSync, "substack: auto-add batch file write failed");
            Json request = {{"action", "import"},
                            {"accountId", *claim->account_id},
                            {"publicationId", *claim->publication_id},
                            {"emails", batch.emails}};
            r = batch_report(batch.batch_id, deps.import(request));
            RememberedBatch& rec = *find_batch(batches, batch.batch_id);
            rec.status = r.status;
            rec.error = r.error;
            (void)save_batches(app, batches);
        }
        if (ex.report(r)) {
            find_batch(batches, batch.batch_id)->reported = true;
            (void)save_batches(app, batches);
        }
        ex.log_report(r);
        if (r.status != "submitted" || !claim->more) return;
    }
}

void run_subscriber_sync_pass(const fw::App& app, const SyncDeps& deps) {
    auto& gate = app.state<SubscriberSyncGate>();
    if (gate.running.exchange(true)) return;
    struct Release {
        SubscriberSyncGate& g;
        ~Release() { g.running = false; }
    } release{gate};

    auto& rt = app.state<SubstackRuntime>();
    auto read_status = [&] {
        std::lock_guard lk(rt.mu);
        return std::pair{rt.status.connected, rt.status.reconnect_lanes.count(ReconnectLane::Session) > 0};
    };
    if (app.get_window(kSubstackLabel)) {
        auto [connected, session_lane] = read_status();
        bool reread = false;
        if (session_lane) {
            const int64_t now = now_ms();
            if (now - gate.last_profile_read_ms.load() >= kProfileReadEveryMs) {
                gate.last_profile_read_ms = now;
                reread = true;
            }
        } else {
            reread = !connected;
        }
        if (reread) {
            ProfileResult p = deps.read_profile();
            if (p.ok && p.handle && !trim_space(*p.handle).empty()) mark_substack_session_ok(app);
        }
    }
    auto [connected, session_lane] = read_status();
    if (!connected || session_lane) return;
    if (now_secs() < sync_gate_opens_at(gate)) return;
    sync_substack_subscribers(app, deps);
}

void nudge_subscriber_sync(const fw::App& app, SyncDeps deps) {
    app.state<SubscriberSyncGate>().next_sync_at = 0;
    fw::spawn([app, deps = std::move(deps)] { run_subscriber_sync_pass(app, deps); });
}

Body substack_subscriber_sync_nudge(const fw::App& app) {
    nudge_subscriber_sync(app, default_sync_deps(app));
    return Json(nullptr);
}

}  // namespace ivlo
