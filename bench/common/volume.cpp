#include "bench/common/volume.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

DefaultVolume::DefaultVolume()
{
    char pattern[] = "/tmp/kavrel-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("bench: cannot make a temporary directory");
        return;
    }
    directory_ = pattern;
    path_ = directory_ + "/foot.raw";
    pid_t child = fork();
    if (child == 0) {
        execl(KAVREL_BINARY_DIR "/foot_phantom", "foot_phantom", path_.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    made_ = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!made_)
        fprintf(stderr, "bench: foot_phantom could not generate %s\n", path_.c_str());
}

DefaultVolume::~DefaultVolume()
{
    if (directory_.empty())
        return;
    unlink(path_.c_str());
    rmdir(directory_.c_str());
}

} // namespace bench
