/*
 * Interface link control: an interface the program raises is recorded once,
 * however often it is raised, and put back down at exit. Runs in a child in
 * a network namespace of its own, whose loopback interface starts down.
 */
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../host/FWUpg.h"
#include "ResultCodes.h"

namespace {

bool IsUp(const char* name) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    bool up = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP);
    if (sock >= 0)
        close(sock);
    return up;
}

bool CanUnshareNetwork() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

/* exit codes name the first check that failed */
void RaiseLoopbackRepeatedly(uint32_t capacity) {
    if (unshare(CLONE_NEWNET) != 0)
        _exit(99);
    if (IsUp("lo") || !InitInterfaceList(capacity))
        _exit(2);
    for (int round = 0; round < 3; round++) {
        if (SetInterfaceLogicalLink("lo") != RC_SUCCESS || !IsUp("lo"))
            _exit(3);
        if (ClearInterfaceLogicalLink("lo") != RC_SUCCESS || IsUp("lo"))
            _exit(4);
    }
    if (SetInterfaceLogicalLink("lo") != RC_SUCCESS)
        _exit(5);
    if (RaisedInterfaceCount() != 1 || strcmp(RaisedInterfaceName(0), "lo") != 0 ||
        RaisedInterfaceName(1) != nullptr)
        _exit(6);
    LowerRaisedInterfaces();
    if (IsUp("lo"))
        _exit(7);
    FreeInterfaceList();
    _exit(0);
}

TEST(IfLinkDeathTest, ARaisedInterfaceIsRecordedOnceAndLoweredAtExit) {
    if (!CanUnshareNetwork())
        GTEST_SKIP() << "needs a network namespace of its own (root)";
    for (uint32_t capacity : {1u, 4u}) {
        SCOPED_TRACE(capacity);
        EXPECT_EXIT(RaiseLoopbackRepeatedly(capacity), ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
