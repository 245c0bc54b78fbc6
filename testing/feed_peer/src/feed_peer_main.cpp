// feed_peer_server: runs the loopback feed peer standing alone until SIGINT
// or SIGTERM, printing its endpoints, the CA file to trust
// (QUILLORA_CA_FILE) and the login account, one "name value" line each.
// The account's key is read from --key-file or, without one, made at random
// and written to a file only the user can read; the key itself is never
// printed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "feed_peer/FeedPeer.h"

namespace po = boost::program_options;

namespace {

bool parse_encoding(const std::string& text, feed_peer::Encoding& out) {
    if (text == "mint")
        out = feed_peer::Encoding::MINT;
    else if (text == "itermap")
        out = feed_peer::Encoding::ITERMAP;
    else if (text == "msgt")
        out = feed_peer::Encoding::MSGT;
    else
        return false;
    return true;
}

std::string read_key(const std::string& path) {
    std::ifstream in(path);
    std::string key;
    in >> key;
    return key;
}

// Writes a new random key, readable by the user alone, into a fresh folder.
std::string write_new_key(std::filesystem::path& folder) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "feed_peer.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::string();
    folder = tmpl;
    const std::string path = (folder / "otp_key").string();
    const mode_t old = ::umask(077);
    std::ofstream out(path);
    ::umask(old);
    out << feed_peer::to_hex(feed_peer::random_bytes(64)) << "\n";
    return out ? path : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    feed_peer::FeedPeerSettings settings;
    feed_peer::OtpAccount account;
    std::string encoding = "mint";
    std::string key_file;
    std::size_t instruments = 0;
    std::size_t broadcast_ports = 1;
    po::options_description options("feed_peer_server options");
    options.add_options()("help", "this text")(
        "instruments", po::value(&instruments)->default_value(0),
        "number of generated instruments (0: the built-in set)")(
        "rate", po::value(&settings.bus.updates_per_second)->default_value(20.0),
        "streaming updates per second over all instruments")(
        "encoding", po::value(&encoding)->default_value("mint"), "mint, itermap or msgt")(
        "broadcast-ports", po::value(&broadcast_ports)->default_value(1),
        "number of broadcast endpoints")("control-port",
                                         po::value(&settings.bus.control_port)->default_value(0),
                                         "control port (0: any free one)")(
        "recovery-port", po::value(&settings.bus.recovery_port)->default_value(0),
        "recovery port (0: any free one)")("user", po::value(&account.user)->default_value("demo"),
                                           "login user")(
        "serial", po::value(&account.serial)->default_value("1"), "login serial")(
        "key-id", po::value(&account.key_id)->default_value("demo-key"), "login key id")(
        "counter", po::value(&account.counter)->default_value(0), "first expected counter")(
        "key-file", po::value(&key_file),
        "file with the login key (128 hex digits); without it one is made");
    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, options), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        std::cerr << e.what() << "\n" << options;
        return 2;
    }
    if (vm.count("help")) {
        std::cout << options;
        return 0;
    }
    if (!parse_encoding(encoding, settings.bus.encoding) || broadcast_ports == 0) {
        std::cerr << "bad --encoding or --broadcast-ports\n" << options;
        return 2;
    }
    if (instruments > 0) settings.bus.instruments = feed_peer::generated_instruments(instruments);
    settings.bus.broadcast_ports.assign(broadcast_ports, 0);

    std::filesystem::path key_folder;
    if (key_file.empty()) key_file = write_new_key(key_folder);
    account.key_hex = key_file.empty() ? std::string() : read_key(key_file);
    if (account.key_hex.size() != 128) {
        std::cerr << "no usable login key (128 hex digits) in " << key_file << "\n";
        return 1;
    }
    settings.accounts.push_back(account);

    // Every thread the peer starts inherits the blocked signals; main waits
    // for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    int status = 0;
    {
        feed_peer::FeedPeer peer(settings);
        if (!peer.start()) {
            std::cerr << "feed peer did not start\n";
            status = 1;
        } else {
            const feed_peer::BusEndpoints bus = peer.bus().endpoints();
            std::cout << "auth " << peer.auth_address() << "\n"
                      << "login " << peer.login().address() << feed_peer::LOGIN_PATH << "\n"
                      << "token " << peer.login().address() << feed_peer::TOKEN_PATH << "\n"
                      << "control " << bus.broadcast_control << "\n"
                      << "recovery " << bus.broadcast_recovery << "\n";
            for (std::uint16_t port : bus.broadcast_ports)
                std::cout << "broadcast " << bus.broadcast_host << ":" << port << "\n";
            std::cout << "ca_file " << peer.ca_file() << "\n"
                      << "account user=" << account.user << " serial=" << account.serial
                      << " key_id=" << account.key_id << " counter=" << account.counter
                      << " key_file=" << key_file << std::endl;
            int signal = 0;
            sigwait(&stop_signals, &signal);
            std::cout << "stopping on signal " << signal << std::endl;
        }
    }
    if (!key_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(key_folder, ec);
    }
    return status;
}
