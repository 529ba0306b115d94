#pragma once
// The page's way to the program, the same in every shell that shows the front end: `window.ryn`
// with invoke(name, args), a promise of the JSON value (an ArrayBuffer for a binary answer) that
// is rejected with the JSON error value, and listen(event, callback), which returns its own
// removal. Commands are POST requests on "/invoke/<name>" of the page's own origin; events arrive
// as window events whose detail is the payload.

namespace ryn::platform::desktop {

inline constexpr const char* kPageBridgeScript = R"JS((function () {
  if (window.ryn) return;
  async function invoke(name, args) {
    const response = await fetch("/invoke/" + encodeURIComponent(String(name)), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args === undefined || args === null ? {} : args),
      credentials: "same-origin",
      cache: "no-store",
    });
    const type = response.headers.get("Content-Type") || "";
    if (response.ok && type.startsWith("application/octet-stream")) return await response.arrayBuffer();
    const text = await response.text();
    let value = text;
    try {
      value = text === "" ? null : JSON.parse(text);
    } catch (e) {
      value = text;
    }
    if (response.ok) return value;
    throw value;
  }
  function listen(event, callback) {
    const handler = (e) => callback(e.detail);
    window.addEventListener(String(event), handler);
    return () => window.removeEventListener(String(event), handler);
  }
  window.ryn = Object.freeze({ invoke: invoke, listen: listen });
})();
)JS";

}  // namespace ryn::platform::desktop
