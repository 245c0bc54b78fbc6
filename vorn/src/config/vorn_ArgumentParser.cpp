// Command-line parser: the argument list, its checks against known options,
// the trailing file names and the rebuilt C vector it owns. Used by one
// thread at a time, and its const operations write caches. It must not print
// or log: a bad command line is only ever a false result.
#include "vorn/config/vorn_ArgumentParser.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "vorn/text/vorn_ArgsDump.h"

namespace vorn {

namespace {

// A comma list: pieces trimmed of white space, empty pieces dropped.
std::vector<std::string> comma_list(const std::string& text) {
    std::vector<std::string> names;
    split(std::back_inserter(names), text.c_str(), ',', true, true);
    return names;
}

// Names match whole and case-sensitively: "-s5" is not found by "-s".
bool contains(const std::vector<std::string>& names, const std::string& arg) {
    return std::find(names.begin(), names.end(), arg) != names.end();
}

// Plain range tests do not depend on the locale, and a negative char is harmless here, unlike in
// isalpha().
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Starting dirty makes the first getter build a vector even for an empty list; -1 means the file
// names are not counted yet.
ArgumentParser::ArgumentParser() : m_argc(0), m_argv(nullptr), m_dirty(true), num_filenames(-1) {}

ArgumentParser::ArgumentParser(int argc, const char* const* argv, bool single_char_args_only)
    : ArgumentParser() {
    fill_args(argc, argv, single_char_args_only, false);
}

ArgumentParser::ArgumentParser(const std::vector<std::string>& args_) : ArgumentParser() {
    args = args_;
}

// Copies the arguments but not the C vector: two objects holding the same m_argv would both delete
// it. The copy builds its own on demand.
ArgumentParser::ArgumentParser(const ArgumentParser& other) : ArgumentParser() {
    args = other.args;
}

ArgumentParser& ArgumentParser::operator=(const ArgumentParser& other) {
    if (this != &other) args = other.args;
    changed();
    return *this;
}

ArgumentParser::~ArgumentParser() { free_argv(); }

void ArgumentParser::set_args(int argc, const char* const* argv, bool single_char_args_only) {
    fill_args(argc, argv, single_char_args_only, false);
}

// Quotes have no special meaning here: the text -m "a b" gives three words, with the quote marks
// kept in the last two.
void ArgumentParser::set_args(const std::string& text, bool single_char_args_only, bool append) {
    static const char kBlanks[] = " \t\n\v\f\r";
    std::vector<std::string> words;
    for (size_t start = text.find_first_not_of(kBlanks); start != std::string::npos;) {
        size_t end = text.find_first_of(kBlanks, start);
        words.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        start = text.find_first_not_of(kBlanks, end);
    }
    // These pointers borrow from words, which must stay unchanged until fill_args() has copied the
    // text.
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    fill_args(static_cast<int>(argv.size()), argv.data(), single_char_args_only, append);
}

// Reading stops at argc or at the first null pointer, whichever comes first. The strings in argv
// must not be those inside args, since clear() destroys them first; the vector from get_argv() is
// a separate copy and may be passed in.
void ArgumentParser::fill_args(int argc, const char* const* argv, bool single_char_args_only,
                               bool append) {
    if (!append) args.clear();
    for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; ++i) {
        const char* arg = argv[i];
        // With the option on, "-p5120" becomes "-p" and "5120", while "-p", "-5" and "--name" stay
        // whole. Each test guards the next read, so no character past the terminator is touched.
        if (single_char_args_only && arg[0] == '-' && is_ascii_letter(arg[1]) && arg[2] != '\0') {
            args.emplace_back(arg, 2);
            args.emplace_back(arg + 2);
        } else {
            args.emplace_back(arg);
        }
    }
    changed();
}

// Argument 0 is the program name, which validate() and fill_filenames() skip by starting at 1.
ArgumentParser& ArgumentParser::app_name(const std::string& name) {
    if (args.empty())
        args.push_back(name);
    else
        args.front() = name;
    changed();
    return *this;
}

std::string ArgumentParser::get_args() const { return join(args, ' '); }

// With needs_val, it is enough that some argument follows the first match, even one that looks
// like an option.
bool ArgumentParser::exists(const std::string& name, bool needs_val) const {
    std::vector<std::string>::const_iterator it = std::find(args.begin(), args.end(), name);
    if (it == args.end()) return false;
    return !needs_val || it + 1 != args.end();
}

bool ArgumentParser::exists(const std::vector<std::string>& args_flags,
                            const std::vector<std::string>& args_w_values) const {
    for (const std::string& flag : args_flags)
        if (!exists(flag, false)) return false;
    for (const std::string& option : args_w_values)
        if (!exists(option, true)) return false;
    return true;
}

bool ArgumentParser::exists(const std::string& args_flags, const std::string& args_w_values) const {
    return exists(comma_list(args_flags), comma_list(args_w_values));
}

// Returns the index of the value, not of the name: in {"app", "-s", "h"} a search for "-s" gives
// 2. A name in last place gives -1, just like a missing one.
int ArgumentParser::find_val(int start, const std::string& name) const {
    const int n = static_cast<int>(args.size());
    for (int i = std::max(start, 0); i < n; ++i)
        if (args[static_cast<size_t>(i)] == name) return i + 1 < n ? i + 1 : -1;
    return -1;
}

void ArgumentParser::set(const std::string& arg) {
    if (exists(arg, false)) return;
    args.push_back(arg);
    changed();
}

void ArgumentParser::set(const std::string& name_arg, const std::string& value_arg) {
    // Either may be one of our own arguments, which the change moves.
    const std::string name(name_arg), value(value_arg);
    int idx = find_val(0, name);
    if (idx >= 0) {
        // Whatever follows the first match counts as its value and is overwritten: setting "-v" to
        // "1" in {"app", "-v", "-s"} leaves {"app", "-v", "1"}.
        args[static_cast<size_t>(idx)] = value;
    } else {
        // Without a value the option can only be the last argument.
        erase(name, false);
        // The bare name is gone by now, so {"app", "-s"} ends as "app -s h" and not "app -s -s h".
        args.push_back(name);
        args.push_back(value);
    }
    changed();
}

// Removes the first match alone; later duplicates stay. With with_value the next argument goes
// too, whatever it looks like.
void ArgumentParser::erase(const std::string& arg, bool with_value) {
    std::vector<std::string>::iterator it = std::find(args.begin(), args.end(), arg);
    if (it == args.end()) return;
    std::vector<std::string>::iterator last = it + 1;
    if (with_value && last != args.end()) ++last;
    args.erase(it, last);
    changed();
}

// File names must come last: once one is seen, a known option after it fails the line. The count
// is left in num_filenames, where fill_filenames() picks it up instead of walking the list itself.
bool ArgumentParser::validate(const std::vector<std::string>& args_flags,
                              const std::vector<std::string>& args_w_values,
                              bool allow_filenames) const {
    const size_t n = args.size();
    bool seen_filename = false;
    for (size_t i = 1; i < n;) {
        const std::string& arg = args[i];
        // Flags are tested first, so a name in both lists takes no value; fill_filenames() keeps
        // the same order.
        if (contains(args_flags, arg)) {
            if (seen_filename) return false;
            i += 1;
        } else if (contains(args_w_values, arg)) {
            // The value is taken as it is, even when it looks like an option.
            if (seen_filename || i + 1 == n) return false;
            i += 2;
        } else {
            if (!allow_filenames || arg.empty() || arg[0] == '-') return false;
            // The first name restarts the count at 1, so a count left by an earlier call is not
            // added to.
            num_filenames = seen_filename ? num_filenames + 1 : 1;
            seen_filename = true;
            i += 1;
        }
    }
    return true;
}

bool ArgumentParser::validate(const std::string& args_flags, const std::string& args_w_values,
                              bool allow_filenames) const {
    return validate(comma_list(args_flags), comma_list(args_w_values), allow_filenames);
}

bool ArgumentParser::fill_filenames(const std::vector<std::string>& args_flags,
                                    const std::vector<std::string>& args_w_values,
                                    std::vector<std::string>* filenames) const {
    const int n = static_cast<int>(args.size());
    if (num_filenames == -1) {
        // Walks back from the end until the first known option; a valued
        // option takes back the argument counted as its value. A line ending
        // in a valued option counts -1: nothing taken, counted again next time.
        num_filenames = 0;
        // For "app -s host a.txt b.txt" with "-s" taking a value, the walk counts b.txt, a.txt and
        // host, then "-s" takes one back, leaving 2.
        for (int i = n - 1; i >= 1; --i) {
            const std::string& arg = args[static_cast<size_t>(i)];
            if (contains(args_flags, arg)) break;
            if (contains(args_w_values, arg)) {
                --num_filenames;
                break;
            }
            ++num_filenames;
        }
    }
    // With 5 arguments and a count of 2 this copies indices 3 and 4, in command-line order. Names
    // are appended to what the caller's vector already holds.
    for (int i = n - num_filenames; num_filenames > 0 && i < n; ++i)
        filenames->push_back(args[static_cast<size_t>(i)]);
    return !filenames->empty();
}

bool ArgumentParser::fill_filenames(const std::string& args_flags, const std::string& args_w_values,
                                    std::vector<std::string>* filenames) const {
    return fill_filenames(comma_list(args_flags), comma_list(args_w_values), filenames);
}

int ArgumentParser::get_argc() const {
    if (m_dirty) rebuild();
    return m_argc;
}

// The parser keeps ownership: the pointer holds until a getter rebuilds after a change, or until
// the parser is destroyed.
char** ArgumentParser::get_argv() const {
    if (m_dirty) rebuild();
    return m_argv;
}

// Code that alters args on a live object must end here, or the getters keep serving the old
// vector. The old one is not freed until the next rebuild.
void ArgumentParser::changed() {
    m_dirty = true;
    // A count from an earlier line could point past the end of this one.
    num_filenames = -1;
}

void ArgumentParser::rebuild() const {
    // Must run before m_argc is overwritten, because the old count says how many strings to
    // delete.
    free_argv();
    m_argc = static_cast<int>(args.size());
    // The extra slot holds the closing null pointer, as in main(): two arguments need three
    // pointers.
    m_argv = new char*[args.size() + 1];
    for (size_t i = 0; i < args.size(); ++i) {
        m_argv[i] = new char[args[i].size() + 1];
        std::memcpy(m_argv[i], args[i].c_str(), args[i].size() + 1);
    }
    m_argv[args.size()] = nullptr;
    m_dirty = false;
}

void ArgumentParser::free_argv() const {
    if (m_argv == nullptr) return;
    // Counts by m_argc, since args may have grown or shrunk after the vector was built.
    for (int i = 0; i < m_argc; ++i) delete[] m_argv[i];
    delete[] m_argv;
    m_argv = nullptr;
    m_argc = 0;
}

// Printing goes through the getters, so after a change it rebuilds the vector and invalidates
// pointers handed out earlier.
std::ostream& operator<<(std::ostream& os, const ArgumentParser& parser) {
    return os << args_dump(parser.get_argc(), parser.get_argv());
}

}  // namespace vorn
