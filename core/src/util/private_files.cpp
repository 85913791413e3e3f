#include "private_files.hpp"

#include "write_all.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace brisklot {

namespace {

std::string error_text(int error) {
    return std::system_category().message(error);
}

} // namespace

Status<> create_private_folder(const std::filesystem::path& folder) {
    if (folder.empty())
        return ok_unit();
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec))
        return ok_unit();
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder)
        TRY(create_private_folder(parent));
    if (::mkdir(folder.c_str(), 0700) == 0)
        return ok_unit();
    const int error = errno;
    // Made meanwhile by someone else is fine; a file in the way is not.
    if (error == EEXIST && std::filesystem::is_directory(folder, ec))
        return ok_unit();
    return Err(error_text(error == EEXIST ? ENOTDIR : error));
}

Status<> make_private_file(const std::filesystem::path& file) {
    // An existing file is never opened here: closing any descriptor of a file drops every POSIX
    // lock this process holds on it, and SQLite may hold them.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return ok_unit();
    }
    if (errno != EEXIST)
        return Err(error_text(errno));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return Err(error_text(errno));
    if (S_ISDIR(st.st_mode))
        return Err(error_text(EISDIR));
    if ((st.st_mode & 077) != 0 && ::chmod(file.c_str(), st.st_mode & 07700) != 0)
        return Err(error_text(errno));
    return ok_unit();
}

Status<> replace_private_file(const std::filesystem::path& file, std::string_view text) {
    const std::filesystem::path folder =
        file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    // Built step by step: GCC 12 warns falsely (-Wrestrict) on "." + string at -O2.
    std::string temp_name = ".";
    temp_name += file.filename().string();
    temp_name += ".XXXXXX";
    std::string temp = folder / temp_name;
    // mkstemp creates the file 0600 with O_EXCL: nothing already there is opened or followed.
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return Err(error_text(errno));
    auto fail = [&](int error) -> Status<> {
        ::close(fd);
        ::unlink(temp.c_str());
        return Err(error_text(error));
    };
    if (auto written = write_all(fd, text); !written)
        return fail(written.error());
    if (::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return Err(error_text(error));
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return Err(error_text(error));
    }
    // The rename itself reaches the disk with the folder's entry.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return ok_unit();
}

} // namespace brisklot
