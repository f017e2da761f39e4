#pragma once

// The shell's backend on GTK 3 and WebKitGTK 4.1, on the X11 backend (Wayland
// desktops serve it through XWayland; window placement needs X11).
//
// One GtkApplication whose id is the bundle identifier keeps one instance per
// session over the session bus: a later launch hands its URL arguments (or,
// without any, a wish to see the application again) to the running instance
// and ends with status 0.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/Backend.hpp"

namespace platform::shell::gtk {

struct GtkBackendOptions {
    // The bundle identifier; also names the web view's data folders.
    std::string applicationId;
    // The program's command line, argv[0] first. Later arguments are the URLs
    // of a launch through a link.
    std::vector<std::string> arguments;
    // Where the web views keep their data between launches; empty:
    // $XDG_DATA_HOME/<applicationId>. The cache goes to
    // $XDG_CACHE_HOME/<applicationId> unless given.
    std::filesystem::path dataDirectory;
    std::filesystem::path cacheDirectory;
    // The folder holding the web-process extension; empty: beside the
    // program, else the build tree's.
    std::string extensionDirectory;
    // Certificates that the web views accept for one host each, on top of the
    // system's trust (test servers with certificates of their own).
    struct TrustedCertificate {
        std::string host;
        std::filesystem::path pemFile;
    };
    std::vector<TrustedCertificate> trustedCertificates;
};

class GtkBackend : public Backend {
  public:
    explicit GtkBackend(GtkBackendOptions options);
    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    int run(BackendHost& host) override;
    void exit(int code) override;
    bool post(std::function<void()> work) override;
    bool isMainThread() const override;

    Result<std::unique_ptr<BackendWindow>> createWindow(const WebviewWindowSpec& spec) override;
    std::vector<Monitor> availableMonitors() const override;
    std::optional<Monitor> primaryMonitor() const override;
    Result<void> hideApplication() override;
    Result<void> showApplication() override;
    Result<void> restart(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments) override;
    Result<void> writeClipboardText(const std::string& text) override;
    Result<void> openUri(const std::string& uri) override;
    void deliverEvent(std::vector<EventDelivery> targets, EventText event) override;

    // The options the application runs with: $XDG_DATA_HOME/<identifier> and
    // so on, from the identifier and the command line.
    static GtkBackendOptions defaultOptions(const std::string& applicationId, int argc,
                                            char** argv);

    struct Impl;

  protected:
    // Lets go of the single-instance name on the session bus (restart does it
    // before the new process starts). Main thread. Exposed for hosts that
    // carry out a restart their own way.
    Result<void> releaseApplicationName();

  private:
    // Shared with the windows, which may outlive the backend object itself.
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::shell::gtk
