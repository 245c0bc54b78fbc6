// vorn_MailAlert: one mail alert (`vorn::Mail`) and its delivery through the
// system's mail program, plus the program's path and the mail domain settings.
// Logger::send_mail (defined in vorn_MailAlert.cpp) sends alerts at most once
// per interval, each on a detached thread of its own.
//
// Owns: the two settings (under their own leaf mutex) and the last mail time.
// Threads: send_mail from any thread; Mail::send runs on the mail thread (or
// any caller's thread) and waits for the mail program.
// Must not: run the mail program through a shell, or hold any framework lock
// while it waits for the mail program.
#pragma once

#include <string>

namespace vorn {

class Mail {
public:
    Mail(const std::string& dest, const std::string& subj, const std::string& body);

    // Runs the mail program with the subject and the recipients as its
    // arguments and the body on its standard input, and waits for it.
    // Returns 0 when the program took the whole body and exited with status
    // 0, or took it and left no status to wait for (the application reaps
    // its children: SIGCHLD ignored, or its own waits); 22 when no recipient
    // is left or one begins with '-'; the errno of a failed start or write
    // (-1 when errno is 0); -1 when the program exited with a non-zero
    // status or was killed. Failures are logged at ERROR.
    int send();

    // The text in double quotes, each backslash and double quote inside it
    // preceded by a backslash.
    static std::string enquote(const std::string& s);

    // Path of the mail program; "/bin/mailx" unless set.
    static void set_mail_program(const std::string& path);
    static std::string mail_program();

    // Appended after '@' to a recipient without '@'; "localhost" unless set.
    static void set_mail_domain(const std::string& domain);
    static std::string mail_domain();

    std::string m_dest;  // recipients separated by ','
    std::string m_subj;
    std::string m_body;
};

}  // namespace vorn
