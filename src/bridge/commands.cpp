#include "bridge/commands.hpp"

#include "bridge/media_readers.hpp"
#include "bridge/path_checks.hpp"
#include "config/config_store.hpp"
#include "config/send_log.hpp"
#include "config/settings_folders.hpp"
#include "dicom/preview.hpp"
#include "dicom/storage_sender.hpp"
#include "dicom/verification.hpp"
#include "files/dicom_zip.hpp"
#include "files/file_transfer.hpp"
#include "files/import_folder.hpp"
#include "files/leftovers.hpp"
#include "files/media_scan.hpp"
#include "files/remove_extracted.hpp"
#include "files/zip_check.hpp"
#include "http/download.hpp"
#include "http/fetch.hpp"
#include "portal/forward.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qz::bridge {

namespace {

// A study's container counts as downloaded only when it is a whole ZIP
// archive: an answer cut off where the server gave no length to hold it
// to, or one that is not the container at all, fails the download.
http::DownloadPolicy study_container_policy() {
    http::DownloadPolicy policy = http::default_download_policy();
    policy.check = [](const std::filesystem::path& body) -> std::expected<void, std::string> {
        if (auto whole = files::zip::check_complete(body); !whole) {
            return std::unexpected("Download unvollständig: " + whole.error());
        }
        return {};
    };
    return policy;
}

// The proxy commands' results, their bodies moved into the answer.
template <class R>
std::expected<json::Json, std::string> as_json(std::expected<R, std::string>&& result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return http::to_json(std::move(*result));
}

}  // namespace

std::vector<Command> command_table(const LaunchArgs& launch_args) {
    using std::string;
    using std::uint32_t;
    const Check<string> path = path_check;
    return {
        command("get_config", Mode::quick, [] { return config::get_config(); }),
        command("save_config", Mode::quick,
                [](const config::DesktopConfig& c) { return config::save_config(c); },
                Arg<config::DesktopConfig>{"config", config_paths}),
        // Bodies of up to 64 MiB: moved into the answer, never copied.
        command("dlx_fetch", Mode::long_work,
                [](const http::DlxFetchRequest& r) { return as_json(http::dlx_fetch(r)); },
                Arg<http::DlxFetchRequest>{"request"}),
        command("dlx_fetch_binary", Mode::long_work,
                [](const http::DlxFetchRequest& r) { return as_json(http::dlx_fetch_binary(r)); },
                Arg<http::DlxFetchRequest>{"request"}),
        command("dlx_download_to_file", Mode::async,
                [](const string& url, const std::optional<json::StringMap>& headers, const string& output_dir,
                   const string& filename, const Job& job) {
                    return http::dlx_download_to_file(url, headers, output_dir, filename, study_container_policy(), job);
                },
                Arg<string>{"url"}, OptionalArg<json::StringMap>{"headers"}, Arg<string>{"outputDir", path},
                Arg<string>{"filename", path}),
        command("dlx_download_progress", Mode::quick,
                [](const string& output_dir, const string& filename) {
                    return std::expected<std::optional<http::DownloadState>, string>(
                        http::download_state(output_dir, filename));
                },
                Arg<string>{"outputDir", path}, Arg<string>{"filename", path}),
        command("get_launch_args", Mode::quick,
                [launch_args] { return std::expected<LaunchArgs, string>(launch_args); }),
        command("copy_file_to_dir", Mode::long_work, files::copy_file_to_dir, Arg<string>{"src", path},
                Arg<string>{"destDir", path}),
        // `within`: the folder the user chose; a file reached through a link
        // from elsewhere is copied, not moved.
        command("move_to_dir", Mode::long_work,
                [](const string& src, const string& dest_dir, const std::optional<string>& within) {
                    return files::move_to_dir(src, dest_dir, within);
                },
                Arg<string>{"src", path}, Arg<string>{"destDir", path}, OptionalArg<string>{"within", path}),
        // The same for many files into one folder, one outcome per file in
        // their order; a stop of the job leaves the files not yet moved.
        command("move_files_to_dir", Mode::long_work,
                [](const std::vector<string>& files, const string& dest_dir, const std::optional<string>& within,
                   const Job& job) {
                    return std::expected<std::vector<files::FilePlacement>, string>(
                        files::move_files_to_dir(files, dest_dir, within, job));
                },
                Arg<std::vector<string>>{"files", path_list}, Arg<string>{"destDir", path},
                OptionalArg<string>{"within", path}),
        command("make_import_dir", Mode::quick, files::make_import_dir, Arg<string>{"parent", path},
                Arg<string>{"label"}),
        command("cleanup_old_files", Mode::long_work,
                [](const string& dir, uint32_t days) { return files::cleanup_old_files(dir, days, config::cleanup_guard()); },
                Arg<string>{"dir", path}, Arg<uint32_t>{"days"}),
        command("extract_dicom_zip", Mode::long_work,
                [](const string& zip_path, const string& output_dir, const Job& job) {
                    return files::extract_dicom_zip(zip_path, output_dir, media_readers(), job);
                },
                Arg<string>{"zipPath", path}, Arg<string>{"outputDir", path}),
        command("scan_media_for_dicom", Mode::long_work,
                [](const string& path, const Job& job) { return files::scan_media_for_dicom(path, media_readers(), job); }, Arg<string>{"path", path}),
        command("dicom_echo", Mode::long_work,
                [](const dicom::DicomEchoRequest& r, const Job& job) {
                    return dicom::dicom_echo(r, dicom::kVerificationTimeouts, job);
                },
                Arg<dicom::DicomEchoRequest>{"request"}),
        command("dicom_send", Mode::long_work,
                [](const dicom::DicomSendRequest& r, const Job& job) { return dicom::dicom_send(r, job); },
                Arg<dicom::DicomSendRequest>{"request", send_paths}),
        // One image of a file as a small PNG, for the list of a medium; on
        // the pool, so that the previews of a long list hold no other call.
        command("dicom_preview", Mode::async,
                [](const string& path, const std::optional<uint32_t>& size) {
                    return dicom::dicom_preview(path, size.value_or(dicom::kDefaultPreviewSize));
                },
                Arg<string>{"path", path}, OptionalArg<uint32_t>{"size"}),
        command("dicom_forward", Mode::long_work,
                [](const portal::DicomForwardRequest& r) { return portal::dicom_forward(r); },
                Arg<portal::DicomForwardRequest>{"request"}),
        // The clean-up of an unpacked study after its send.
        command("remove_extracted_files", Mode::long_work, files::remove_extracted_files, Arg<string>{"dir", path},
                Arg<std::vector<string>>{"files", path_list}),
        // A DLX run's own folder when the run ends, and what killed runs left.
        command("remove_run_dir", Mode::long_work,
                [](const string& dir) -> std::expected<uint32_t, string> {
                    const auto folders = config::work_folders();
                    if (!folders) return std::unexpected(folders.error());
                    return files::remove_run_dir_in(dir, folders->work);
                },
                Arg<string>{"dir", path}),
        command("sweep_leftovers", Mode::long_work,
                []() -> std::expected<uint32_t, string> {
                    const auto folders = config::work_folders();
                    if (!folders) return std::unexpected(folders.error());
                    return files::sweep_leftovers_in(*folders, std::chrono::system_clock::now());
                }),
        // The send log beside the settings.
        command("send_log_load", Mode::quick, [] { return config::send_log_load(); }),
        command("send_log_append", Mode::quick,
                [](const config::SendLogEntry& e) { return config::send_log_append(e); },
                Arg<config::SendLogEntry>{"entry"}),
        command("send_log_export", Mode::quick, [](const string& d) { return config::send_log_export(d); },
                Arg<string>{"destDir", path}),
    };
}

Dispatcher make_dispatcher(const LaunchArgs& launch_args) {
    return Dispatcher(command_table(launch_args), process_pool());
}

}  // namespace qz::bridge
