// feed_peer_server: runs the loopback feed peer standing alone until SIGINT
// or SIGTERM, printing its endpoints, the CA file to trust
// (QUILLORA_CA_FILE) and the login account, one "name value" line each.
// The account's key is read from --key-file or, without one, made at random
// and written to a file only the user can read; the key itself is never
// printed.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "feed_peer/FeedPeer.h"

namespace {

// Reads the long options into the peer's settings and one login account, runs the peer and waits
// for a signal to end it. The login key is always read from a file, either the one named or one
// that write_new_key has just made. The exit status is 0 after the help text or a normal stop, 1
// when the key is unusable or the peer does not start, and 2 for a bad command line. A key folder
// made for the run is removed after the peer object is destroyed.
constexpr const char* USAGE =
    "feed_peer_server options:\n"
    "  --help                    this text\n"
    "  --instruments N (0)       number of generated instruments (0: the built-in set)\n"
    "  --rate R (20)             streaming updates per second over all instruments\n"
    "  --encoding E (mint)       mint, itermap or msgt\n"
    "  --broadcast-ports N (1)   number of broadcast endpoints\n"
    "  --control-port P (0)      control port (0: any free one)\n"
    "  --recovery-port P (0)     recovery port (0: any free one)\n"
    "  --user U (demo)           login user\n"
    "  --serial S (1)            login serial\n"
    "  --key-id K (demo-key)     login key id\n"
    "  --counter C (0)           first expected counter\n"
    "  --key-file F              file with the login key (128 hex digits); without it one is "
    "made\n";

// The whole text must be a number that fits the type.
template <typename T>
bool parse_number(const char* text, T& out) {
    const char* end = text + std::strlen(text);
    const auto result = std::from_chars(text, end, out);
    // All three tests are needed: an empty text has no number, a value too large for T sets ec,
    // and "12x" stores 12 but leaves ptr at the x.
    return end != text && result.ec == std::errc() && result.ptr == end;
}

// Names are matched exactly, in lower case; an unknown one leaves out untouched.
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

// Takes the first word only, so the newline that write_new_key adds is dropped. A file that cannot
// be opened gives an empty text, which fails the length test in main.
std::string read_key(const std::string& path) {
    std::ifstream in(path);
    std::string key;
    in >> key;
    return key;
}

// Writes a new random key, readable by the user alone, into a fresh folder.
std::string write_new_key(std::filesystem::path& folder) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "feed_peer.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::string();
    folder = tmpl;
    const std::string path = (folder / "otp_key").string();
    // The mask takes all rights from group and others: 0666 becomes 0600. It applies to the whole
    // process and matters only while the file is created, so it is put back right after the open.
    const mode_t old = ::umask(077);
    std::ofstream out(path);
    ::umask(old);
    // 64 bytes make the 128 hex digits that main asks for.
    out << feed_peer::to_hex(feed_peer::random_bytes(64)) << "\n";
    // A failed open leaves the stream in a failed state, which the caller sees as an empty path.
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
    account.user = "demo";
    account.serial = "1";
    account.key_id = "demo-key";
    // The last member of each entry is the value getopt_long returns for the switch below, where
    // 'r' and 'R' are different options. The entry of zeros ends the table.
    static const ::option LONG_OPTIONS[] = {{"help", no_argument, nullptr, 'h'},
                                            {"instruments", required_argument, nullptr, 'i'},
                                            {"rate", required_argument, nullptr, 'r'},
                                            {"encoding", required_argument, nullptr, 'e'},
                                            {"broadcast-ports", required_argument, nullptr, 'b'},
                                            {"control-port", required_argument, nullptr, 'c'},
                                            {"recovery-port", required_argument, nullptr, 'R'},
                                            {"user", required_argument, nullptr, 'u'},
                                            {"serial", required_argument, nullptr, 's'},
                                            {"key-id", required_argument, nullptr, 'k'},
                                            {"counter", required_argument, nullptr, 'n'},
                                            {"key-file", required_argument, nullptr, 'f'},
                                            {nullptr, 0, nullptr, 0}};
    for (;;) {
        // The long options only: their letters below are never read as short
        // options.
        int index = 0;
        const int option = ::getopt_long(argc, argv, "", LONG_OPTIONS, &index);
        if (option == -1) break;
        bool ok = true;
        switch (option) {
            case 'h':
                std::cout << USAGE;
                return 0;
            case 'i':
                ok = parse_number(optarg, instruments);
                break;
            case 'r':
                ok = parse_number(optarg, settings.bus.updates_per_second);
                break;
            case 'e':
                encoding = optarg;
                break;
            case 'b':
                ok = parse_number(optarg, broadcast_ports);
                break;
            case 'c':
                ok = parse_number(optarg, settings.bus.control_port);
                break;
            case 'R':
                ok = parse_number(optarg, settings.bus.recovery_port);
                break;
            case 'u':
                account.user = optarg;
                break;
            case 's':
                account.serial = optarg;
                break;
            case 'k':
                account.key_id = optarg;
                break;
            case 'n':
                ok = parse_number(optarg, account.counter);
                break;
            case 'f':
                key_file = optarg;
                break;
            default:
                std::cerr << USAGE;
                return 2;  // getopt_long named the fault
        }
        // Only options with a required argument can clear ok, so optarg is set here, and index
        // points at the matching table entry.
        if (!ok) {
            std::cerr << "bad value '" << optarg << "' for --" << LONG_OPTIONS[index].name << "\n"
                      << USAGE;
            return 2;
        }
    }
    // Words that are not options are left from optind onwards; none are accepted.
    if (optind < argc) {
        std::cerr << "unexpected argument '" << argv[optind] << "'\n" << USAGE;
        return 2;
    }
    // The encoding is checked after the loop, so the default and a given name take the same path.
    if (!parse_encoding(encoding, settings.bus.encoding) || broadcast_ports == 0) {
        std::cerr << "bad --encoding or --broadcast-ports\n" << USAGE;
        return 2;
    }
    // A count of 0 leaves the instruments already in the settings alone.
    if (instruments > 0) settings.bus.instruments = feed_peer::generated_instruments(instruments);
    // One entry of 0 per endpoint: a count of 3 gives {0, 0, 0}. The actual ports are read back
    // from endpoints() after the start.
    settings.bus.broadcast_ports.assign(broadcast_ports, 0);

    std::filesystem::path key_folder;
    if (key_file.empty()) key_file = write_new_key(key_folder);
    // A key made just now is read back from its file, so it passes the same length test as a given
    // one.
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
    // This has to come before the peer is built. A thread without the mask could take the signal,
    // and its default action would end the process before the clean-up below.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    int status = 0;
    {
        // The enclosing block destroys the peer before the key folder is removed.
        feed_peer::FeedPeer peer(settings);
        if (!peer.start()) {
            std::cerr << "feed peer did not start\n";
            status = 1;
        } else {
            // Asked for only after a successful start, when ports requested as 0 have real
            // numbers.
            const feed_peer::BusEndpoints bus = peer.bus().endpoints();
            std::cout << "auth " << peer.auth_address() << "\n"
                      << "login " << peer.login().address() << feed_peer::LOGIN_PATH << "\n"
                      << "token " << peer.login().address() << feed_peer::TOKEN_PATH << "\n"
                      << "control " << bus.broadcast_control << "\n"
                      << "recovery " << bus.broadcast_recovery << "\n";
            for (std::uint16_t port : bus.broadcast_ports)
                std::cout << "broadcast " << bus.broadcast_host << ":" << port << "\n";
            // The endl at the end flushes all lines, so a program reading them through a pipe has
            // them before the wait begins.
            std::cout << "ca_file " << peer.ca_file() << "\n"
                      << "account user=" << account.user << " serial=" << account.serial
                      << " key_id=" << account.key_id << " counter=" << account.counter
                      << " key_file=" << key_file << std::endl;
            int signal = 0;
            // Takes the pending signal as an ordinary return value; no handler runs, so normal
            // output and destructors can follow.
            sigwait(&stop_signals, &signal);
            std::cout << "stopping on signal " << signal << std::endl;
        }
    }
    if (!key_folder.empty()) {
        std::error_code ec;
        // The error_code form does not throw, so a failed removal leaves the exit status as it is.
        std::filesystem::remove_all(key_folder, ec);
    }
    return status;
}
