// The web context of outside pages (service views): its own persistent data,
// cookies in an SQLite file beside it, and, in test builds only, a proxy and a
// test authority whose certificates are accepted host by host.
//
// The engine knows no per-context trust store, so a certificate of the test
// authority first fails as any unknown issuer does; it is then checked with
// GIO against that one authority (chain, validity and the host's name), allowed
// for the host that presented it, and the failed address is loaded again. Any
// other certificate error fails exactly as the engine makes it fail.
#include <string>

#include "fw/log.hpp"
#include "gtk_private.hpp"

namespace fw::gtk {

ServiceTrust* configure_service_context(WebKitWebContext* ctx, const std::string& data_dir, const std::string& proxy,
                                        const std::string& test_ca) {
    WebKitWebsiteDataManager* mgr = webkit_web_context_get_website_data_manager(ctx);
    g_mkdir_with_parents(data_dir.c_str(), 0700);
    // Without a storage file the engine keeps cookies in memory only, and a
    // signed-in session would end with the process.
    std::string cookies = data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(mgr), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    if (!proxy.empty()) {
        // Nothing is exempt: the fakes stand in for every host a page reaches.
        WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(mgr, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
        webkit_network_proxy_settings_free(settings);
        FW_DEBUG(kLog, "outside pages go through the proxy {}", proxy);
    }
    if (test_ca.empty()) return nullptr;
    GError* err = nullptr;
    GTlsDatabase* db = g_tls_file_database_new(test_ca.c_str(), &err);
    if (!db) {
        FW_WARN(kLog, "the test authority {} could not be read: {}", test_ca, err ? err->message : "");
        if (err) g_error_free(err);
        return nullptr;
    }
    FW_DEBUG(kLog, "outside pages accept certificates issued by {}", test_ca);
    return new ServiceTrust{ctx, db, test_ca};
}

std::string uri_host(const char* uri) {
    if (!uri) return "";
    GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!u) return "";
    const char* h = g_uri_get_host(u);
    std::string host = h ? h : "";
    g_uri_unref(u);
    return host;
}

bool ServiceTrust::accept(GTlsCertificate* cert, const std::string& host) {
    if (!cert || host.empty()) return false;
    GSocketConnectable* identity = g_network_address_new(host.c_str(), 443);
    GError* err = nullptr;
    // In memory: the file database was read when the context was made.
    GTlsCertificateFlags flags =
        g_tls_database_verify_chain(database, cert, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
                                    G_TLS_DATABASE_VERIFY_NONE, nullptr, &err);
    g_object_unref(identity);
    if (err) {
        FW_DEBUG(kLog, "certificate of {} not checked against the test authority: {}", host, err->message);
        g_error_free(err);
        return false;
    }
    if (flags != 0) {
        FW_DEBUG(kLog, "certificate of {} refused: it does not chain to the test authority (flags {:#x})", host,
                 unsigned(flags));
        return false;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, cert, host.c_str());
    FW_DEBUG(kLog, "accepted the certificate of {}: issued by the test authority {}", host, ca_path);
    return true;
}

}  // namespace fw::gtk
