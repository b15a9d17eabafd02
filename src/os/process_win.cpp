#include <windows.h>
#include <bcrypt.h>

#include <boost/asio/windows/object_handle.hpp>

#include <algorithm>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "os/system_error.hpp"
#include "os/command_line.hpp"
#include "os/creation_retry.hpp"
#include "os/process.hpp"

namespace keso::os {
namespace {

// mingw's wchar_t is 16 bits wide, like char16_t.
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
wchar_t* wide(std::u16string& text) { return reinterpret_cast<wchar_t*>(text.data()); }

// Owns a kernel handle; the system's two "no handle" values both count as empty.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Handle old(std::move(*this));
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Handle() {
    if (handle_) CloseHandle(handle_);
  }

  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

// Calls `fill(buffer, size)`, which returns the length written or, when the buffer is too small,
// the size needed (the convention of GetSystemDirectoryW and its kin), until the text fits.
template <typename Fill>
std::u16string system_string(Fill fill) {
  std::u16string text(MAX_PATH, u'\0');
  for (;;) {
    const DWORD n = fill(wide(text), static_cast<DWORD>(text.size()));
    if (n == 0) return {};
    if (n < text.size()) {
      text.resize(n);
      return text;
    }
    text.resize(n + 1);
  }
}

std::u16string own_directory() {
  // GetModuleFileNameW truncates instead of reporting the size it needs.
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, wide(path), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto separator = path.find_last_of(u"\\/");
  return separator == std::u16string::npos ? std::u16string() : path.substr(0, separator);
}

std::vector<std::u16string> search_directories() {
  std::vector<std::u16string> directories{
      own_directory(),
      system_string([](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); }),
      system_string([](wchar_t* buffer, DWORD size) { return GetWindowsDirectoryW(buffer, size); }),
  };
  const std::u16string path = system_string(
      [](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(L"PATH", buffer, size); });
  for (std::u16string& entry : split_search_path(path)) directories.push_back(std::move(entry));
  return directories;
}

bool is_file(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path));
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::uint32_t missing_file_error(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_FILE_NOT_FOUND;
  }
  // A directory: what the system answers for opening one as a file.
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
}

std::u16string command_interpreter() {
  return system_string([](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); }) +
         u"\\cmd.exe";
}

struct StderrPipe {
  Handle read;   // the service's end: overlapped, not inheritable
  Handle write;  // the child's end: inheritable
};

// An NTSTATUS as an error code whose text comes from ntdll's table (see system_message).
constexpr DWORD nt_status_error(NTSTATUS status) { return static_cast<DWORD>(status) | 0x10000000; }

// "\\.\pipe\keso-" and 128 random bits in hex: a name that no other program can guess in order
// to create the pipe first or connect to it before the service does.
std::variant<std::u16string, DWORD> unpredictable_pipe_name() {
  unsigned char bits[16];
  const NTSTATUS status = BCryptGenRandom(nullptr, bits, sizeof bits, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) return nt_status_error(status);
  std::u16string name = u"\\\\.\\pipe\\keso-";
  for (const unsigned char byte : bits) {
    name.push_back(u"0123456789abcdef"[byte >> 4]);
    name.push_back(u"0123456789abcdef"[byte & 15]);
  }
  return name;
}

// A security descriptor whose access list admits only the account this process runs under.
class OwnAccountOnly {
 public:
  OwnAccountOnly() {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
      error_ = GetLastError();
      return;
    }
    const Handle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);  // fails, giving the size
    user_.resize(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
      error_ = GetLastError();
      return;
    }
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE))
      error_ = GetLastError();
  }
  OwnAccountOnly(const OwnAccountOnly&) = delete;
  OwnAccountOnly& operator=(const OwnAccountOnly&) = delete;

  DWORD error() const { return error_; }
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return &attributes_;
  }

 private:
  std::vector<unsigned char> user_;  // TOKEN_USER, which holds the SID
  std::vector<unsigned char> acl_;   // ACL, kept DWORD-aligned by the allocator
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  DWORD error_ = 0;
};

// CreatePipe's handles cannot do overlapped reads, which the runtime needs; a named pipe of one
// instance, created first and connected at once by our own client, is the same pipe otherwise.
// Until that connection another local program could take the pipe's one instance or create the
// name first; the random name, the first-instance flag and the access list leave it no way.
std::variant<StderrPipe, DWORD> create_stderr_pipe() {
  auto named = unpredictable_pipe_name();
  if (auto* error = std::get_if<DWORD>(&named)) return *error;
  const std::u16string& name = std::get<std::u16string>(named);
  OwnAccountOnly security;
  if (security.error() != 0) return security.error();
  constexpr DWORD open_mode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  constexpr DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  StderrPipe pipe;
  pipe.read = Handle(CreateNamedPipeW(wide(name), open_mode, pipe_mode, 1, 0, 65536, 0, security.attributes()));
  if (!pipe.read) return GetLastError();
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  pipe.write = Handle(CreateFileW(wide(name), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!pipe.write) return GetLastError();
  return pipe;
}

// An inheritable duplicate of one of the service's standard handles, or none when the service
// has none usable; the original's own inheritance is left alone.
Handle inheritable_standard_handle(DWORD which) {
  const HANDLE original = GetStdHandle(which);
  if (original == nullptr || original == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, original, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {};
  return Handle(copy);
}

// The attribute that limits what the child inherits to the listed handles. The list itself is
// not copied: it must outlive the CreateProcessW call.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::span<HANDLE> handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails, giving the size
    storage_ = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size_bytes(), nullptr, nullptr))
      error_ = GetLastError();
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  ~HandleListAttribute() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }

  DWORD error() const { return error_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

}  // namespace

struct Launcher {
  static ChildProcess adopt(const PROCESS_INFORMATION& info) {
    ChildProcess child;
    child.process_ = info.hProcess;
    child.thread_ = info.hThread;
    child.pid_ = info.dwProcessId;
    return child;
  }
};

PipeReader::PipeReader(PipeReader&& other) noexcept : handle_(std::exchange(other.handle_, invalid())) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    PipeReader old(std::move(*this));
    handle_ = std::exchange(other.handle_, invalid());
  }
  return *this;
}

PipeReader::~PipeReader() {
  if (is_open()) CloseHandle(handle_);
}

NativeHandle PipeReader::invalid() { return INVALID_HANDLE_VALUE; }

bool PipeReader::is_open() const { return handle_ != invalid() && handle_ != nullptr; }

NativeHandle PipeReader::release() { return std::exchange(handle_, invalid()); }

std::size_t bytes_waiting(CapturePipe& pipe) {
  DWORD total = 0;
  if (!PeekNamedPipe(pipe.native_handle(), nullptr, 0, nullptr, &total, nullptr)) return 0;
  return total;
}

std::size_t read_now(CapturePipe&, std::span<char>, boost::system::error_code& error) {
  error.clear();
  return 0;
}

bool is_end_of_stream(const boost::system::error_code& error) {
  // Every writer has closed the pipe: 109 once the data is drained, 232 while it is closing.
  return error == boost::asio::error::eof || error == boost::asio::error::broken_pipe ||
         (error.category() == boost::system::system_category() && error.value() == ERROR_NO_DATA);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)),
      thread_(std::exchange(other.thread_, nullptr)),
      pid_(std::exchange(other.pid_, 0)),
      reaped_(std::exchange(other.reaped_, false)),
      terminated_(std::exchange(other.terminated_, false)),
      status_(other.status_),
      end_watch_(std::move(other.end_watch_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    process_ = std::exchange(other.process_, nullptr);
    thread_ = std::exchange(other.thread_, nullptr);
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = std::exchange(other.reaped_, false);
    terminated_ = std::exchange(other.terminated_, false);
    status_ = other.status_;
    end_watch_ = std::move(other.end_watch_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (process_) CloseHandle(process_);
  if (thread_) CloseHandle(thread_);
}

bool ChildProcess::is_valid() const { return process_ != nullptr; }

std::uint64_t ChildProcess::id() const { return pid_; }

namespace {

// The exit code that terminate() gives.
constexpr DWORD terminated_code = 1;

}  // namespace

void ChildProcess::terminate() {
  // A child that has ended keeps its own code. Windows fails TerminateProcess on it, but Wine's
  // succeeds (and leaves the code alone), so whether it has ended is looked at first; one that
  // ends between the two leaves a code of its own, which wait() tells from ours unless it is 1.
  if (!process_ || reaped_ || terminated_ || WaitForSingleObject(process_, 0) != WAIT_TIMEOUT) return;
  if (TerminateProcess(process_, terminated_code)) terminated_ = true;
}

ExitStatus ChildProcess::wait() {
  if (!process_ || reaped_) return status_;
  WaitForSingleObject(process_, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process_, &exit_code);
  reaped_ = true;
  status_ = {false, exit_code, terminated_ && exit_code == terminated_code};
  return status_;
}

bool ChildProcess::reap_if_ended() {
  if (!process_ || reaped_) return true;
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
  wait();
  return true;
}

bool ChildProcess::watch_end(const boost::asio::any_io_executor& executor, std::function<void(bool)> handler) {
  if (!process_ || reaped_ || end_watch_) return false;
  // The wait object owns a copy: the child's own handle stays for as long as the child.
  HANDLE copy = nullptr;
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, process_, self, &copy, SYNCHRONIZE, FALSE, 0)) return false;
  try {
    end_watch_ = std::make_unique<boost::asio::windows::object_handle>(executor, copy);
  } catch (const std::exception&) {
    CloseHandle(copy);
    return false;
  }
  on_end_ = std::move(handler);
  wait_for_end();
  return true;
}

void ChildProcess::wait_for_end() {
  end_watch_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return std::exchange(on_end_, {})(false);
    if (reap_if_ended()) return std::exchange(on_end_, {})(true);
    wait_for_end();
  });
}

void raise_descriptor_limit() {}  // Windows bounds sockets and handles by memory alone

std::variant<LaunchedChild, std::string> launch_child(std::string_view path, std::string_view arg) {
  const ProgramLocator locator{search_directories, is_file, missing_file_error, command_interpreter};
  auto prepared = prepare_launch(path, arg, locator);
  if (auto* text = std::get_if<std::string>(&prepared)) return std::move(*text);
  LaunchCommand& command = std::get<LaunchCommand>(prepared);

  auto created = create_stderr_pipe();
  if (auto* error = std::get_if<DWORD>(&created)) return os_error_text(*error);
  StderrPipe& pipe = std::get<StderrPipe>(created);

  // The child inherits exactly these: its standard error and the service's input and output.
  const Handle input = inheritable_standard_handle(STD_INPUT_HANDLE);
  const Handle output = inheritable_standard_handle(STD_OUTPUT_HANDLE);
  std::vector<HANDLE> inherited{pipe.write.get()};
  if (input) inherited.push_back(input.get());
  if (output) inherited.push_back(output.get());
  const HandleListAttribute attribute(inherited);
  if (attribute.error() != 0) return os_error_text(attribute.error());

  // Made before the launch: nothing may fail between creating the child and handing it over.
  PipeReader reader(pipe.read.release());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = pipe.write.get();
  startup.lpAttributeList = attribute.get();
  PROCESS_INFORMATION info{};
  const std::uint32_t error = create_retrying([&]() -> std::uint32_t {
    return CreateProcessW(wide(command.application), wide(command.command_line), nullptr, nullptr, TRUE,
                          EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info)
               ? 0
               : GetLastError();
  });
  if (error != 0) return os_error_text(error);

  // Our copy of the write end must go now: the end of the stream comes only when every holder
  // of it has closed it. `input` and `output` go at the return.
  pipe.write = Handle();
  return LaunchedChild{Launcher::adopt(info), std::move(reader)};
}

}  // namespace keso::os
