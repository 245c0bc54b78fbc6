// vorn_StatsManager: the process-wide registry of statistics modules. Each
// module supplies a print callback that writes its own section of a report and
// a clear callback that resets its figures; the manager writes the report
// (header, module sections, end marker) to a statistics file rewritten from
// offset 0, or to standard output.
//
// Owns: one file-local registry record, created by the first operation and
// torn down when it becomes empty (no module, no file), but never while a
// report or clear walk is running. Threads: any; every operation, and so every
// callback, runs under vorn_global_lock_r. A callback may call back into the
// manager (even unsubscribe modules) but must not wait for a thread that needs
// that lock.
#pragma once

#include <ostream>
#include <string>

namespace vorn {

class StatsManager {
public:
    typedef void (*OnPrintStatsCB)(unsigned int sid, std::ostream& out, long now, int delta_seconds,
                                   void* closure);
    typedef void (*OnClearStatsCB)(unsigned int sid, long now, void* closure);

    // Appends a module (enabled or not) and writes its id through sub_id. 0.
    static int subscribe(const std::string& module, OnPrintStatsCB print_cb,
                         OnClearStatsCB clear_cb, void* closure, unsigned int* sub_id,
                         bool enabled);
    // 0, or 22 for an id out of range or already free.
    static int unsubscribe(unsigned int sid);
    // Every module of that name, or all for "ALL". 0, or -1 when none matched.
    static int enable(const std::string& name);
    static int disable(const std::string& name);

    static int print_stats(long now, std::ostream& out);
    // To the statistics file (from offset 0) when one is open, else stdout.
    // 0, or the error number (EIO when there is none) of a report the file
    // did not take whole. After such a report the next one opens the file
    // again, emptied, and without waiting: only a regular file (ENXIO for a
    // FIFO or a device, EISDIR for a directory, EAGAIN while a lease is
    // being broken); while it will not open (an ERROR line each time), a
    // report writes nothing and returns the open's error. One started from a
    // print callback of a report the file has refused bytes of writes
    // nothing and returns the error too.
    static int print_stats(long now);
    static int clear_stats();

    // "stdout" keeps standard output; "" opens "stat/<app>.stat"; else that
    // file. 0, 22 when a file is already open, or the error number.
    static int open(const std::string& name);
    // 0, or 22 while a report is being written.
    static int close();
    static int set_application_name(const std::string& name);
    // The open file's name, else "stdout".
    static std::string get_filename();
    static void print_modules_to_log();

    // Group several operations under vorn_global_lock_r.
    static int lock();
    static int unlock();

    // The polymorphic side of a module: what an object that reports under a
    // module name overrides (vorn::StatsClient registers it). The bodies here
    // do nothing, so a report that meets an object still being constructed
    // writes nothing for it instead of calling a pure virtual.
    class StatsVirtualCB {
    public:
        virtual void on_print_stats(std::ostream&, long, int) {}
        virtual void on_clear_stats(long) {}
        virtual ~StatsVirtualCB() = default;
    };

    // A module registration delivered to two member functions of one object.
    // Subscribing again drops the earlier registration; clear() and the
    // destructor unsubscribe. Since callbacks run under vorn_global_lock_r,
    // none is running once clear() has returned.
    template <class T>
    class StatCB {
    public:
        typedef void (T::*PrintFn)(std::ostream& out, long now, int delta_seconds);
        typedef void (T::*ClearFn)(long now);

        explicit StatCB(T* obj = nullptr) : object(obj) {}
        ~StatCB() { clear(); }
        StatCB(const StatCB&) = delete;
        StatCB& operator=(const StatCB&) = delete;

        // 0, or the manager's error with the registration left empty.
        int subscribe(const std::string& module, PrintFn print, ClearFn clear_fn, bool enabled) {
            clear();
            unsigned int id = INVALID_ID;
            int rc = StatsManager::subscribe(module, &StatCB::on_print, &StatCB::on_clear, this,
                                             &id, enabled);
            if (rc != 0) return rc;
            sub_id = id;
            print_cb = print;
            clear_cb = clear_fn;
            return 0;
        }
        void clear() {
            if (sub_id != INVALID_ID) StatsManager::unsubscribe(sub_id);
            sub_id = INVALID_ID;
            print_cb = nullptr;
            clear_cb = nullptr;
        }

        static void on_print(unsigned int, std::ostream& out, long now, int delta_seconds,
                             void* closure) {
            StatCB* self = static_cast<StatCB*>(closure);
            if (self->object != nullptr && self->print_cb != nullptr)
                (self->object->*(self->print_cb))(out, now, delta_seconds);
        }
        static void on_clear(unsigned int, long now, void* closure) {
            StatCB* self = static_cast<StatCB*>(closure);
            if (self->object != nullptr && self->clear_cb != nullptr)
                (self->object->*(self->clear_cb))(now);
        }

        static constexpr unsigned int INVALID_ID = static_cast<unsigned int>(-1);
        unsigned int sub_id = INVALID_ID;
        T* object;
        PrintFn print_cb = nullptr;
        ClearFn clear_cb = nullptr;
    };

private:
    StatsManager();
};

}  // namespace vorn
