/*
 * Builds a small self-contained HTML page that shows the product name, the version and a line
 * saying the interface is being prepared.
 */
#include "app/shell/placeholder_page.hpp"

#include "text/app_version.hpp"

namespace ryn::app::shell {

std::string placeholder_page() {
    // The content policy allows inline styles and nothing else, so a script, image or outside font
    // added here would not load.
    return std::string(R"(<!doctype html>
<html lang="tr"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<title>T-VANO</title>
<style>
body { margin: 0; font-family: sans-serif; background: #16324f; color: #ffffff; }
main { padding: 48px; }
h1 { font-size: 40px; margin: 0 0 12px 0; }
.bar { height: 24px; width: 60%; background: #f2a541; margin: 24px 0; }
</style></head>
<body><main><h1>T-VANO</h1><p>Sürüm )") +
           text::kAppVersion + R"(</p><div class="bar"></div><p>Arayüz hazırlanıyor.</p></main></body></html>)";
}

}  // namespace ryn::app::shell
