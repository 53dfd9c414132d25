#include "platform/desktop.hpp"

#include "platform/error.hpp"
#include "platform/paths.hpp"

// clang-format off: winsock2.h before windows.h
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include <bcrypt.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <cstdlib>

namespace qz::platform {
namespace {

namespace fs = std::filesystem;

class Win32Process final : public BrowserProcess {
public:
    explicit Win32Process(HANDLE process) : process_(process) {}
    ~Win32Process() override { CloseHandle(process_); }

    bool ended() override { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }

private:
    HANDLE process_;
};

// COM for the calling thread, as the shell's dialogs and ShellExecuteEx want
// it (single-threaded apartment), for as long as the object lives.
class ComApartment {
public:
    ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    HRESULT result_;
};

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() {
        if (p_) p_->Release();
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T** out() { return &p_; }
    T* operator->() const { return p_; }

private:
    T* p_ = nullptr;
};

// UTF-8 text (a URL, an argument, a title) as Windows takes it.
std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string hresult_text(HRESULT result) { return os_error_text(static_cast<int>(result)); }

// One argument as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// The default value of an App Paths key: the program's full path.
std::optional<fs::path> app_path(HKEY root, const wchar_t* program, DWORD view) {
    const std::wstring key = std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + program;
    DWORD size = 0;
    const DWORD flags = RRF_RT_REG_SZ | view;
    if (RegGetValueW(root, key.c_str(), nullptr, flags, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0) {
        return std::nullopt;
    }
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(root, key.c_str(), nullptr, flags, nullptr, value.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
    const DWORD attributes = GetFileAttributesW(value.c_str());
    if (value.empty() || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::nullopt;
    }
    return fs::path(value);
}

}  // namespace

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, raw.data(), static_cast<ULONG>(raw.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        std::fputs("fatal: no secure random source\n", stderr);
        std::abort();
    }
    std::string hex;
    for (const unsigned char b : raw) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 15]);
    }
    return hex;
}

void prepare_listener(std::uintptr_t) {
    // Windows' defaults already refuse the address to a second socket while
    // this one holds it, and to other users' programs altogether.
    // SO_REUSEADDR would let another socket take it over; SO_EXCLUSIVEADDRUSE
    // would keep the port from the next start while closed connections of
    // this one wait out their TIME_WAIT.
}

std::optional<fs::path> browser_profile_dir() {
    PWSTR folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder))) {
        CoTaskMemFree(folder);
        return std::nullopt;
    }
    fs::path dir = fs::path(folder) / L"Quillmar Zuvezo" / L"web";
    CoTaskMemFree(folder);
    return dir;
}

std::optional<fs::path> find_app_browser() {
    for (const wchar_t* program : {L"msedge.exe", L"chrome.exe"}) {
        for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
            for (const DWORD view : {DWORD{0}, DWORD{RRF_SUBKEY_WOW6432KEY}}) {
                if (auto found = app_path(root, program, view)) return found;
            }
        }
    }
    return std::nullopt;
}

std::expected<std::unique_ptr<BrowserProcess>, std::string> start_program(const fs::path& program,
                                                                          const std::vector<std::string>& args) {
    std::wstring command_line = quoted(program.wstring());
    for (const auto& a : args) command_line += L" " + quoted(wide(a));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No handle of this program is inherited: a browser that outlives it
    // holds neither its listening socket nor its files.
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
        return std::unexpected(OsError::last().text());
    }
    CloseHandle(info.hThread);
    return std::make_unique<Win32Process>(info.hProcess);
}

std::expected<void, std::string> open_with_system(const std::string& url) {
    const ComApartment com;
    const std::wstring target = wide(url);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return std::unexpected(OsError::last().text());
    return {};
}

std::expected<std::optional<std::string>, std::string> choose_folder(const std::string& title) {
    const ComApartment com;
    ComPtr<IFileOpenDialog> dialog;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  reinterpret_cast<void**>(dialog.out()));
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    FILEOPENDIALOGOPTIONS options = 0;
    if (SUCCEEDED(dialog->GetOptions(&options))) {
        dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    }
    if (!title.empty()) dialog->SetTitle(wide(title).c_str());
    // Owned by the window in front, the page's, so that it opens above it.
    hr = dialog->Show(GetForegroundWindow());
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    ComPtr<IShellItem> item;
    hr = dialog->GetResult(item.out());
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    PWSTR chosen = nullptr;
    hr = item->GetDisplayName(SIGDN_FILESYSPATH, &chosen);
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    std::string folder = utf8_from_path(fs::path(chosen));
    CoTaskMemFree(chosen);
    return folder;
}

void show_message(const std::string& title, const std::string& text) {
    // In front of whatever is open, since no window of the program is.
    MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST);
}

namespace {

constexpr const wchar_t* kRunningName = L"Local\\QuillmarZuvezo-Running";
constexpr const wchar_t* kCloseName = L"Local\\QuillmarZuvezo-Close";

class WindowsSetupWatch final : public SetupWatch {
public:
    WindowsSetupWatch(HANDLE running, HANDLE close) : running_(running), close_(close) {}
    ~WindowsSetupWatch() override {
        ::CloseHandle(close_);
        ::CloseHandle(running_);
    }
    WindowsSetupWatch(const WindowsSetupWatch&) = delete;
    WindowsSetupWatch& operator=(const WindowsSetupWatch&) = delete;

    bool close_asked(std::chrono::milliseconds wait) override {
        const auto ms = static_cast<DWORD>(wait.count());
        if (reported_) {
            // The request was passed on; the next one comes after the setup
            // has reset the event.
            if (::WaitForSingleObject(close_, 0) == WAIT_OBJECT_0) {
                ::Sleep(ms);
                return false;
            }
            reported_ = false;
        }
        if (::WaitForSingleObject(close_, ms) != WAIT_OBJECT_0) return false;
        reported_ = true;
        return true;
    }

private:
    HANDLE running_;
    HANDLE close_;
    bool reported_ = false;
};

}  // namespace

std::unique_ptr<SetupWatch> announce_to_setup() {
    // Not owned: the setup only asks whether it exists, which it does as long
    // as one program of the session holds it.
    HANDLE running = ::CreateMutexW(nullptr, FALSE, kRunningName);
    if (!running) return nullptr;
    // Manual reset: every program of the session hears the request.
    HANDLE close = ::CreateEventW(nullptr, TRUE, FALSE, kCloseName);
    if (!close) {
        ::CloseHandle(running);
        return nullptr;
    }
    return std::make_unique<WindowsSetupWatch>(running, close);
}

}  // namespace qz::platform
