// t-vano-rv: the rendezvous server. Hosts register their device number here, viewers look
// numbers up, and when no direct path works the server relays the session's (encrypted) UDP
// datagrams without being able to read them.

#include "rendezvous/server/program/run_server.hpp"

int main(int argc, char** argv) { return ryn::rendezvous::server::run_server(argc, argv); }
