// vorn_RT_ConnectionProtocol: the address of one record server (host with an
// optional port, a user with an optional serial, a password), made from
// explicit arguments, the process properties RT_CONNECTION, RT_HOST, RT_USER
// and RT_PASSWD, "hxqrt://" URL texts and "file:" configuration files.
//
// Owns: its four texts; a factory's result belongs to the caller, who deletes
// it through the virtual destructor. Threads: the factories take no lock of
// their own (reading a property takes the property store's lock); an address
// is not locked, copy() gives each user its own. Must not: check the host
// beyond its being present: only resolve finds out an unknown name.
#pragma once

#include <string>

namespace vorn {

// The port a server address without one resolves to.
constexpr unsigned short RT_DEFAULT_CONSUMER_PORT = 6681;

class RT_ConnectionProtocol {
public:
    virtual ~RT_ConnectionProtocol();

    // A new address of the same kind with the same four fields.
    virtual RT_ConnectionProtocol* copy() = 0;
    // The address and port in host byte order: 0, or the lookup's error code.
    virtual int resolve(unsigned int* ip, unsigned short* port) = 0;

    // One address from the arguments, each of which may be null: with all
    // three given no property is read; otherwise a missing field comes from
    // its own property (RT_HOST, RT_USER, RT_PASSWD), else from the URL in
    // RT_CONNECTION. Null with the ERROR "host name not specified" when no
    // host results, null without a line for the host "&workstation&".
    static RT_ConnectionProtocol* create(const char* host, const char* user, const char* passwd);
    // One address from a text: "file:<path>" (or "reg:...") names a
    // configuration file whose RT_CONNECTION, else RT_HOST, RT_USER and
    // RT_PASSWD, give the address; anything else is read as a URL, "hxqrt://"
    // assumed (host:port, user:password@host:port). A text without a user
    // takes the user and password (not the serial) of `defaults` when given.
    // Null, logged at ERROR, when the file cannot be read or no host results;
    // null without a line for the host "&workstation&".
    static RT_ConnectionProtocol* create(const char* text, const RT_ConnectionProtocol* defaults);

    std::string user;    // without the serial
    std::string serial;  // the part of the user text after its first '-', or empty
    std::string passwd;
    std::string host;  // name or dotted IPv4 address, optionally ":port" or ":service"

protected:
    // Splits `user_text` at its first '-' into user and serial.
    RT_ConnectionProtocol(const std::string& user_text, const std::string& password,
                          const std::string& host_text);
    // Takes the four fields as they are.
    RT_ConnectionProtocol(const RT_ConnectionProtocol& other) = default;
    RT_ConnectionProtocol& operator=(const RT_ConnectionProtocol&) = delete;
};

// A host:port record server (default port RT_DEFAULT_CONSUMER_PORT).
class ServerProtocol : public RT_ConnectionProtocol {
public:
    ServerProtocol(const std::string& user_text, const std::string& password,
                   const std::string& host_text);

    RT_ConnectionProtocol* copy() override;
    int resolve(unsigned int* ip, unsigned short* port) override;

private:
    ServerProtocol(const ServerProtocol& other) = default;
};

}  // namespace vorn
