// vorn_ArgumentParser: a program's command line as a list of strings, the
// program name first. Answers whether an option is present and what follows
// it, checks a line against lists of known options, picks out the trailing
// file names, edits options and rebuilds a C argc/argv pair on demand.
//
// Options match exactly (byte for byte, case-sensitive); an option's value is
// the argument right after it. With `single_char_args_only` a loaded "-xVALUE"
// is split into "-x" and "VALUE". Nothing here prints or logs: every check
// answers with a bool, the usage text is the caller's.
//
// No lock: a parser belongs to one thread at a time. The const operations
// get_argc, get_argv, validate and fill_filenames refresh internal caches, so
// even two readers on different threads need the caller's lock.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

class ArgumentParser {
public:
    ArgumentParser();
    // Loads argv[0] .. argv[argc-1] (the program name included) by the
    // loading rule; a null argv, or a null entry, ends the vector.
    ArgumentParser(int argc, const char* const* argv, bool single_char_args_only = false);
    // Takes the strings as they are (no splitting).
    ArgumentParser(const std::vector<std::string>& args);
    // Copies and assignment take the arguments only: the C vector is rebuilt
    // and the file names counted afresh.
    ArgumentParser(const ArgumentParser& other);
    ArgumentParser& operator=(const ArgumentParser& other);
    ~ArgumentParser();

    // Replaces every argument by the vector, by the loading rule.
    void set_args(int argc, const char* const* argv, bool single_char_args_only);
    // Cuts the text at white space (blank, tab, LF, VT, FF, CR; no quoting,
    // no escapes) and loads the words: replacing the arguments (the first
    // word is the program name) or, with `append`, after them.
    void set_args(const std::string& text, bool single_char_args_only, bool append);

    size_t size() const { return args.size(); }
    // idx must be below size(); at() is the bounded form.
    const std::string& operator[](size_t idx) const { return args[idx]; }
    std::string at(size_t idx, const std::string& default_value) const {
        return idx < args.size() ? args[idx] : default_value;
    }
    // The program name; the parser must hold at least one argument.
    const std::string& app_name() const { return args.front(); }
    // Replaces the program name (stores it as the only argument when empty).
    ArgumentParser& app_name(const std::string& name);
    // Every argument, joined by single blanks.
    std::string get_args() const;

    // Some argument (the program name included) equals `name`; with
    // `needs_val`, the first such argument has another one after it.
    bool exists(const std::string& name, bool needs_val = false) const;
    // Every flag exists, and every option of args_w_values exists with a value.
    bool exists(const std::vector<std::string>& args_flags,
                const std::vector<std::string>& args_w_values) const;
    // The same with comma lists: cut at ',', pieces trimmed, empty ones dropped.
    bool exists(const std::string& args_flags, const std::string& args_w_values) const;
    // Keeps exists("-a,-b", "-c") on the comma-list form: a literal would
    // otherwise convert to the `needs_val` bool. A template on `char` only, so
    // that 0, NULL, {} and integers of any type still take the flag form.
    template <class C, std::enable_if_t<std::is_same<C, char>::value, int> = 0>
    bool exists(const std::string& args_flags, const C* args_w_values) const {
        return exists(args_flags, std::string(args_w_values));
    }

    // The value after the first `name`, converted into *dest: a string as it
    // is; a bool false for "false"/"no", true for "true"/"yes" (any case),
    // else whether its leading integer is not zero; any other type through
    // from_string. False, and *dest untouched, when there is no such value.
    template <typename T>
    bool get(const std::string& name, T* dest) const {
        int idx = find_val(0, name);
        if (idx < 0) return false;
        const std::string& value = args[static_cast<size_t>(idx)];
        if constexpr (std::is_same<T, std::string>::value)
            *dest = value;
        else if constexpr (std::is_same<T, bool>::value)
            *dest = to_bool_helper(value.c_str());
        else
            *dest = from_string<T>(value);
        return true;
    }

    // Every value of `name` ([--set, a, --set, b] gives a and b; a last
    // `name` without a value is ignored), appended to *dest, which is emptied
    // first unless `append`. False when `name` never has a value.
    template <typename T>
    bool get_all(const std::string& name, T* dest, bool append = false) const {
        if (!append) dest->clear();
        int idx = find_val(0, name);
        if (idx < 0) return false;
        while (idx >= 0) {
            dest->push_back(args[static_cast<size_t>(idx)]);
            idx = find_val(idx + 1, name);
        }
        return true;
    }

    // Appends `arg` unless some argument already equals it.
    void set(const std::string& arg);
    // Replaces the value of `name`, or appends `name value` (dropping a
    // trailing `name` that has no value).
    void set(const std::string& name, const std::string& value);
    // Removes the first argument equal to `arg` and, with `with_value`, the
    // one after it.
    void erase(const std::string& arg, bool with_value);

    // The line is known options, then (when allowed) file names that are not
    // empty and do not start with '-'. Counts the file names it sees.
    bool validate(const std::vector<std::string>& args_flags,
                  const std::vector<std::string>& args_w_values, bool allow_filenames) const;
    bool validate(const std::string& args_flags, const std::string& args_w_values,
                  bool allow_filenames) const;
    // Appends the trailing file names to *filenames (not emptied first);
    // true when *filenames holds any entry afterwards.
    bool fill_filenames(const std::vector<std::string>& args_flags,
                        const std::vector<std::string>& args_w_values,
                        std::vector<std::string>* filenames) const;
    bool fill_filenames(const std::string& args_flags, const std::string& args_w_values,
                        std::vector<std::string>* filenames) const;

    // The arguments as a C vector ending in a null pointer, owned by the
    // parser: valid until the arguments change and the vector is asked for
    // again, or the parser goes.
    int get_argc() const;
    char** get_argv() const;

private:
    void fill_args(int argc, const char* const* argv, bool single_char_args_only, bool append);
    // Index of the argument after the first `name` at or after `start`; -1
    // when there is none or that `name` is the last argument.
    int find_val(int start, const std::string& name) const;
    // The arguments changed: the C vector and the file-name count are stale.
    void changed();
    void rebuild() const;
    void free_argv() const;

    mutable int m_argc;
    mutable char** m_argv;
    mutable bool m_dirty;
    mutable int num_filenames;  // -1: not counted yet
    std::vector<std::string> args;
};

// " argc:N { {arg}, {arg} }"
std::ostream& operator<<(std::ostream& os, const ArgumentParser& parser);

}  // namespace vorn
