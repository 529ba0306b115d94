#pragma once
// Figures every benchmark prints beside its own: the machine's load, and this process's resident
// memory.

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace ryn::bench {

// "1.02 0.87 0.80 on 8 processors"
inline std::string machine_load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c + " on " + std::to_string(std::thread::hardware_concurrency()) + " processors";
}

// A process's resident memory in MB ("self": this one).
inline double resident_mb(const std::string& pid = "self") {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

}  // namespace ryn::bench
