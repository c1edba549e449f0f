// The process around a command: its standard streams and the signals that
// end it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kelHost.h"
#include "cli.h"

namespace kelhost {

namespace {

int outputError = 0;  // the first failure of standard output

void Failed()
{
    if (outputError == 0) outputError = errno != 0 ? errno : EIO;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

void HoldOnDevNull(int fd)
{
    if (IsOpen(fd)) return;
    const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
    }
}

// Signals are taken by one thread, outside any handler, so that the cleanup
// may wait for a commit under way and use the file system freely.
void WatchSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction current;
        // A signal ignored from the start (a background job's SIGINT) stays ignored.
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&set, sig);
    }
    // Before any other thread starts, so that every thread inherits the mask.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
        std::thread([set] {
            int sig = 0;
            while (sigwait(&set, &sig) != 0) {
            }
            kelImageStaging::Abandon();
            signal(sig, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            raise(sig);  // ends the process with the signal's own status
            _exit(128 + sig);
        }).detach();
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // no watcher: the signals act as usual
    }
}

}  // namespace

bool GuardProcess()
{
    HoldOnDevNull(0);
    HoldOnDevNull(2);
    if (!IsOpen(1)) {
        HoldOnDevNull(1);
        std::fprintf(stderr, "kelhost: standard output is closed\n");
        return false;
    }
    WatchSignals();
    return true;
}

void Print(const char* format, ...)
{
    va_list values;
    va_start(values, format);
    errno = 0;
    if (std::vfprintf(stdout, format, values) < 0) Failed();
    va_end(values);
}

void FlushOutput()
{
    errno = 0;
    if (std::fflush(stdout) != 0) Failed();
}

int CheckedExit(int status)
{
    FlushOutput();
    // What others printed (the command-line parser's help) has only the flag.
    errno = 0;
    if (std::ferror(stdout)) Failed();
    errno = 0;
    if (std::fclose(stdout) != 0) Failed();
    if (outputError == 0) return status;
    std::fprintf(stderr, "kelhost: standard output cannot be written (%s)\n", std::strerror(outputError));
    return 2;
}

}  // namespace kelhost
