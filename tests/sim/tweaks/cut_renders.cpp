// A tweak library that, from the moment SpringBoard loads it, keeps cutting the simulator's render memory
// files (it is their app's parent) to nothing a few milliseconds after each is filled, while the simulator
// encodes what it holds, the way any process of the user can open one by its /proc path.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

void cutForever() {
  const std::string fds = "/proc/" + std::to_string(::getppid()) + "/fd";
  for (;;) {
    if (DIR* folder = ::opendir(fds.c_str())) {
      while (const dirent* entry = ::readdir(folder)) {
        const std::string path = fds + "/" + entry->d_name;
        char target[256];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, size_t(n)).rfind("/memfd:render", 0) != 0) continue;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat file;
        if (::fstat(fd, &file) == 0 && file.st_size > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(6));
          (void)::ftruncate(fd, 0);
        }
        ::close(fd);
      }
      ::closedir(folder);
    }
    std::this_thread::yield();
  }
}

}  // namespace

__attribute__((constructor)) static void startCutting() {
  std::thread(cutForever).detach();
}
