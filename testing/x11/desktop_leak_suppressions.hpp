#pragma once
// Include in exactly one file of a test program that opens GTK or WebKitGTK: the leak checker
// then ignores what those libraries keep until the process ends (see lsan_desktop.supp).

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libpango\n"
           "leak:libcairo\n"
           "leak:libharfbuzz\n"
           "leak:libatk\n"
           "leak:libatspi\n"
           "leak:libgstreamer\n"
           "leak:libepoxy\n"
           "leak:libEGL\n"
           "leak:libGL\n"
           "leak:libX11.so\n"
           "leak:libsecret-1.so\n";
}
