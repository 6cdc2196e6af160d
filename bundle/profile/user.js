// Orvane main profile. The launcher copies this file over the profile's own
// user.js at every start, so a change made by hand in the profile is undone
// at the next start; change it here.
//
// Everything the browser sends must leave through the tunnel's SOCKS5
// listener on 127.0.0.1:1080, and nothing may go around it: no direct
// fallback, no name lookups outside the proxy, no WebRTC route that shows a
// local or public address, no background connections of the browser's own.

// ── The proxy ──
// Manual proxy configuration: SOCKS5 on the tunnel's local listener.
user_pref("network.proxy.type", 1);
user_pref("network.proxy.socks", "127.0.0.1");
user_pref("network.proxy.socks_port", 1080);
user_pref("network.proxy.socks_version", 5);
// Names are resolved by the exit, never by the local resolver (a lookup here
// would tell the local network which sites are visited).
user_pref("network.proxy.socks_remote_dns", true);
// No HTTP/SSL proxy beside it: every protocol goes through SOCKS.
user_pref("network.proxy.share_proxy_settings", false);
user_pref("network.proxy.http", "");
user_pref("network.proxy.http_port", 0);
user_pref("network.proxy.ssl", "");
user_pref("network.proxy.ssl_port", 0);
// Loopback itself is reached directly, as the browser always does, and is
// not handed to the proxy: the account extension calls the agent's API on
// 127.0.0.1:1081, which through the exit would mean the exit host itself,
// and /connect must work while the tunnel is down. Loopback traffic never
// leaves this machine, so nothing is revealed by it. No other address is
// exempt.
user_pref("network.proxy.no_proxies_on", "");
user_pref("network.proxy.allow_hijacking_localhost", false);
// When the tunnel is down, a page fails instead of being fetched directly.
user_pref("network.proxy.failover_direct", false);
// No automatic proxy discovery or PAC file that could replace the above.
user_pref("network.proxy.autoconfig_url", "");

// ── Name resolution ──
// No DNS over HTTPS: it would send lookups to a resolver outside the tunnel
// (mode 5 switches it off and keeps it off).
user_pref("network.trr.mode", 5);
user_pref("network.trr.uri", "");
user_pref("network.trr.custom_uri", "");
user_pref("doh-rollout.disable-heuristics", true);
// No DNS, link or speculative prefetching: these open connections or lookups
// the user never asked for.
user_pref("network.dns.disablePrefetch", true);
user_pref("network.dns.disablePrefetchFromHTTPS", true);
user_pref("network.prefetch-next", false);
user_pref("network.predictor.enabled", false);
user_pref("network.predictor.enable-prefetch", false);
user_pref("network.http.speculative-parallel-limit", 0);
user_pref("browser.urlbar.speculativeConnect.enabled", false);
user_pref("browser.places.speculativeConnect.enabled", false);
// No lookups of the system's DNS for HTTPS records of its own.
user_pref("network.dns.native_https_query", false);
user_pref("network.dns.echconfig.enabled", false);
// No captive-portal or connectivity checks, which go out directly.
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
// QUIC (HTTP/3) runs over UDP, which a SOCKS5 CONNECT cannot carry.
user_pref("network.http.http3.enable", false);

// ── WebRTC ──
// A page may use WebRTC, but only through the proxy: no host candidates
// (local addresses), no server-reflexive candidates from STUN (the public
// address of the local network), and no UDP that bypasses the proxy.
user_pref("media.peerconnection.ice.proxy_only", true);
user_pref("media.peerconnection.ice.proxy_only_if_behind_proxy", true);
user_pref("media.peerconnection.ice.default_address_only", true);
user_pref("media.peerconnection.ice.no_host", true);
user_pref("media.peerconnection.ice.obfuscate_host_addresses", true);
user_pref("media.peerconnection.use_document_iceservers", false);
user_pref("media.peerconnection.default_iceservers", "[]");

// ── The browser's own traffic ──
// No telemetry, studies, crash reports or health reports.
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.archive.enabled", false);
user_pref("toolkit.telemetry.server", "data:,");
user_pref("toolkit.telemetry.newProfilePing.enabled", false);
user_pref("toolkit.telemetry.shutdownPingSender.enabled", false);
user_pref("toolkit.telemetry.updatePing.enabled", false);
user_pref("toolkit.telemetry.bhrPing.enabled", false);
user_pref("toolkit.telemetry.firstShutdownPing.enabled", false);
user_pref("toolkit.coverage.opt-out", true);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("app.shield.optoutstudies.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("app.normandy.api_url", "");
user_pref("breakpad.reportURL", "");
user_pref("browser.crashReports.unsubmittedCheck.autoSubmit2", false);
user_pref("browser.tabs.crashReporting.sendReport", false);
// The bundle is updated by the launcher, not by the browser or its add-on
// manager (the account extension has its own verified update path).
user_pref("app.update.enabled", false);
user_pref("app.update.auto", false);
user_pref("app.update.service.enabled", false);
user_pref("app.update.background.scheduling.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("extensions.update.autoUpdateDefault", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.systemAddon.update.enabled", false);
user_pref("extensions.htmlaboutaddons.recommendations.enabled", false);
user_pref("browser.discovery.enabled", false);
// Add-ons placed in the profile's extensions folder (the account extension,
// the language pack) load without a confirmation.
user_pref("extensions.autoDisableScopes", 0);
user_pref("extensions.enabledScopes", 15);
// The home page is the agent's start page: the exit this browser leaves
// from, the tunnel's state, and an exit change waiting for the user's word.
// Loopback, so it is reached directly and shows even with the tunnel down.
user_pref("browser.startup.homepage", "http://127.0.0.1:1081/");
// No first-run, welcome or what's-new pages, which load from the internet.
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("startup.homepage_override_url", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("trailhead.firstrun.didSeeAboutWelcome", true);
user_pref("browser.messaging-system.whatsNewPanel.enabled", false);
user_pref("datareporting.policy.firstRunURL", "");
user_pref("browser.uitour.enabled", false);
// No question about the default browser.
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.shell.skipDefaultBrowserCheckOnFirstRun", true);
// No sponsored or remote content on the new-tab page, no Pocket, no
// suggestions fetched while typing.
user_pref("browser.newtabpage.activity-stream.feeds.section.topstories", false);
user_pref("browser.newtabpage.activity-stream.feeds.telemetry", false);
user_pref("browser.newtabpage.activity-stream.telemetry", false);
user_pref("browser.newtabpage.activity-stream.showSponsored", false);
user_pref("browser.newtabpage.activity-stream.showSponsoredTopSites", false);
user_pref("browser.newtabpage.activity-stream.default.sites", "");
user_pref("extensions.pocket.enabled", false);
user_pref("browser.search.suggest.enabled", false);
user_pref("browser.urlbar.suggest.searches", false);
user_pref("browser.search.update", false);
// No Safe Browsing list downloads or remote settings polls.
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.downloads.remote.enabled", false);
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("browser.safebrowsing.provider.google.updateURL", "");
// No background checks of certificate revocation lists or site lists.
user_pref("security.remote_settings.crlite_filters.enabled", false);
user_pref("security.remote_settings.intermediates.enabled", false);
user_pref("services.settings.server", "data:,");
// No synchronisation account.
user_pref("identity.fxaccounts.enabled", false);
