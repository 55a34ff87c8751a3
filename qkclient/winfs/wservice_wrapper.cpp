// The service wrapper: a program's own service commands, its service main and control handler, the
// terminate thread that ends the process after a stop, and the event log of its life.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/threadbase.h"
#include "standins/win/registry.h"
#include "winfs/ntsecurity.h"
#include "winfs/service_provider.h"
#include "winfs/win_errors.h"
#include "winfs/wservice.h"

namespace {

// The control handler and the terminate thread look the object up here from their own threads. The
// constructor sets it last and the destructor clears it; a second object takes the first one's
// place.
std::atomic<wservice*> ws_object{nullptr};
std::mutex ws_arguments_lock;
stringlist ws_arguments;

// Stop is 0x1 and shutdown 0x4; with power events added the accepted controls are 0x45.
constexpr uint32_t kWsAcceptStopShutdown = 0x5;
constexpr uint32_t kWsAcceptPowerEvent = 0x40;
constexpr const char* kWsServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kWsEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

bool ws_is(const char* arg, const char* word) { return ustring(arg).equals_nocase(word); }

// The last error of a console failure: what the service manager answered.
thread_local uint32_t ws_last_error = 0;

}  // namespace

// Ends the process one second after a stop request, with the service reported stopped.
class cterminatethread : public threadbase {
 public:
  void body() override {
    usleep(1000 * 1000);
    // Looked up after the pause, because the object may have been destroyed meanwhile.
    if (wservice* service = ws_object.load()) {
      {
        // The inner block releases the lock before report_status, which takes the same mutex
        // through status() and would otherwise wait for itself.
        std::lock_guard<std::mutex> hold(service->status_lock_);
        service->status_.win32_exit_code = 0;
        service->status_.check_point = 0;
        service->status_.wait_hint_ms = 0;
        service->status_.current_state = wservice::SERVICE_STOPPED;
      }
      service->report_status();
    }
    // _exit runs no exit handlers and flushes no streams, so buffered output has to be written
    // first.
    fflush(nullptr);
    _exit(0);
  }
};

wservice::wservice(const ustring& service_name) : name_(service_name) {
  status_.service_type = ServiceProvider::SERVICE_WIN32_OWN_PROCESS;
  status_.current_state = SERVICE_STOPPED;
  const char* power = getenv("VELMORA_ACCEPT_POWER_EVENTS");
  const bool refuse_power = power && ustring(power).equals_nocase("false");
  status_.controls_accepted = kWsAcceptStopShutdown | (refuse_power ? 0 : kWsAcceptPowerEvent);
  terminate_thread_ = std::make_unique<cterminatethread>();
  ws_object.store(this);
}

wservice::~wservice() {
  // No thread may reach an object that is gone.
  wservice* self = this;
  // Clears the pointer only while it still points here, so a newer object stays registered. A
  // failed exchange overwrites self, hence the local copy.
  ws_object.compare_exchange_strong(self, nullptr);
  if (event_source_) service_provider().DeregisterEventSource(event_source_);
}

wservice* wservice::instance() { return ws_object.load(); }

stringlist wservice::service_arguments() {
  std::lock_guard<std::mutex> hold(ws_arguments_lock);
  return ws_arguments;
}

service_status wservice::status() const {
  std::lock_guard<std::mutex> hold(status_lock_);
  return status_;
}

void wservice::report_status() {
  // Works on a copy so that the lock is not held during the provider's call. Before the control
  // handler is registered the handle is 0 and nothing is reported.
  const service_status now = status();
  if (status_handle_) service_provider().SetServiceStatus(status_handle_, now);
}

int wservice::process_command_line(int argc, char** argv) {
  ustring description = name_;
  int n = argc;
  char** list = argv;
  // Options come in pairs ahead of the command. For "prog /ServiceName X /ServiceStatus" n is 4;
  // one round moves list by two and leaves n at 2, with the command again at list[1].
  while (n >= 2 && (ws_is(list[1], "/ServiceDescription") || ws_is(list[1], "/ServiceName"))) {
    if (n < 4) return 0;  // the value, and something after it, must follow
    if (ws_is(list[1], "/ServiceDescription"))
      description = ustring(list[2]);
    else
      name_ = ustring(list[2]);
    list += 2;
    n -= 2;
  }
  if (n < 2) return 0;
  const char* command = list[1];
  const ustring& shown = name_;
  if (ws_is(command, "/ServiceStatus")) {
    fprintf(stderr, "%s Version %d.%d\n", shown.c_str(), static_cast<int>(version_major_),
            static_cast<int>(version_minor_));
    fprintf(stderr, "The service is %s installed\n", is_installed() ? "currently" : "not");
    return 1;
  }
  if (ws_is(command, "/ServiceInstall") || ws_is(command, "/Service")) {
    // An installed service is left alone. Otherwise the words after the command become arguments
    // in the service's registered command line.
    if (is_installed())
      fprintf(stderr, "%s is already installed\n", shown.c_str());
    else if (install(n - 2, list + 2, description))
      fprintf(stderr, "%s installed\n", shown.c_str());
    else
      fprintf(stderr, "%s failed to install. Error %d\n", shown.c_str(), static_cast<int>(ws_last_error));
    return 1;
  }
  if (ws_is(command, "/ServiceUninstall") || ws_is(command, "/UnregServer")) {
    if (!is_installed())
      fprintf(stderr, "%s is not installed\n", shown.c_str());
    else if (remove())
      fprintf(stderr, "%s removed.\n", shown.c_str());
    else
      fprintf(stderr, "Could not remove %s. Error %d\n", shown.c_str(), static_cast<int>(ws_last_error));
    return 1;
  }
  if (ws_is(command, "/ServiceUninstallUpdate") || ws_is(command, "/RegServer")) return 1;
  // Rewrites the registered command line and nothing else, so the service has to exist already.
  if (ws_is(command, "/ServiceInstallUpdate")) {
    if (!is_installed()) {
      fprintf(stderr, "%s isn't already installed\n", shown.c_str());
      return 0;
    }
    ustring program, line;
    if (!build_command_line(n - 2, list + 2, program, line) || line.isempty()) return 0;
    return set_image_path(line) ? 1 : 0;
  }
  if (ws_is(command, "/ServiceStart")) {
    // In place: "--service" and its terminator fit in the bytes of "/ServiceStart".
    snprintf(list[1], 10, "%s", "--service");
    // The program's own arguments after its name, as the service sees them: "--service" among them.
    program_arguments_ = stringlist();
    // Starts from argv and not from list, so options before the command are passed on too; both
    // share the same pointers, so the replaced word is seen here.
    for (int i = 1; i < argc; ++i) program_arguments_.push_back(argv[i]);
    dispatch();
    return 1;
  }
  return 0;
}

bool wservice::dispatch() {
  return service_provider().StartServiceCtrlDispatcher(
             name_, [this](const stringlist& arguments) { service_main(arguments); }) == 0;
}

void wservice::service_main(const stringlist& arguments) {
  {
    // Set but not yet reported: there is no status handle until the registration below.
    std::lock_guard<std::mutex> hold(status_lock_);
    status_.current_state = SERVICE_START_PENDING;
  }
  const uint32_t registered = service_provider().RegisterServiceCtrlHandler(
      name_, [this](uint32_t control, uint32_t event_type) { return control_handler(control, event_type); },
      status_handle_);
  if (registered != 0) {
    // Without a handle no state can be reported, so the event log is the one place this failure
    // shows.
    report_event(EVENTLOG_ERROR_TYPE, 103, nullptr);
    return;
  }
  {
    // Filled before initialize, so on_init and run can both read them through service_arguments.
    std::lock_guard<std::mutex> hold(ws_arguments_lock);
    ws_arguments = stringlist();
    for (const ustring& a : arguments) ws_arguments.push_back(a);
    for (const ustring& a : program_arguments_) ws_arguments.push_back(a);
  }
  if (initialize()) {
    {
      std::lock_guard<std::mutex> hold(status_lock_);
      status_.win32_exit_code = status_.check_point = status_.wait_hint_ms = 0;
    }
    // Called with no lock held, since it lasts as long as the service and controls arrive
    // meanwhile.
    run();
  }
  set_state(SERVICE_STOPPED);
  std::lock_guard<std::mutex> hold(ws_arguments_lock);
  ws_arguments = stringlist();
}

bool wservice::initialize() {
  set_state(SERVICE_START_PENDING);
  const bool ok = on_init();
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    // Stored before the state is reported as stopped, so that report carries the failure code.
    status_.win32_exit_code = ok ? 0 : static_cast<uint32_t>(win_errors::ERROR_GEN_FAILURE);
    status_.check_point = status_.wait_hint_ms = 0;
  }
  if (ok) {
    report_event(EVENTLOG_INFORMATION_TYPE, 105, nullptr);
    set_state(SERVICE_RUNNING);
    return true;
  }
  report_event(EVENTLOG_ERROR_TYPE, 104, nullptr);
  set_state(SERVICE_STOPPED);
  return false;
}

// Returns true only when the provider took the report; without a status handle the state is still
// stored. The copy is made after the lock is released, as status() locks again.
bool wservice::set_state(uint32_t state) {
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    status_.current_state = state;
  }
  const service_status now = status();
  return status_handle_ && service_provider().SetServiceStatus(status_handle_, now) == 0;
}

uint32_t wservice::control_handler(uint32_t control, uint32_t event_type) {
  // A control for an object that is no longer the process's own reaches none of its hooks.
  if (ws_object.load() != this)
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR_ANSWER : ERROR_CALL_NOT_IMPLEMENTED;
  uint32_t answer = NO_ERROR_ANSWER;
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      // Held for the assignment alone: the braces end it before on_stop, which may ask for
      // status().
      std::lock_guard<std::mutex> hold(status_lock_);
      status_.current_state = SERVICE_STOP_PENDING;
    }
      on_stop();
      report_event(EVENTLOG_INFORMATION_TYPE, 108, nullptr);
      // From here the process has about one second left. The report after the switch tells the
      // manager of the pending stop; the thread itself reports stopped before it exits.
      terminate_thread_->start();
      break;
    case SERVICE_CONTROL_PAUSE:
      // The handler does not change the state for a pause or a continue; a hook that wants another
      // state reported calls set_state.
      on_pause();
      break;
    case SERVICE_CONTROL_CONTINUE:
      on_continue();
      break;
    case SERVICE_CONTROL_INTERROGATE:
      on_interrogate();
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      on_shutdown();
      break;
    case SERVICE_CONTROL_POWEREVENT:
      switch (event_type) {
        case 0:
        case 1:
        case 4:
        case 5:
        case 7:
        case 8:
        case 10:
          break;
        case 18:
          on_resume_automatic();
          answer = ERROR_CALL_NOT_IMPLEMENTED;
          break;
        default:
          answer = ERROR_CALL_NOT_IMPLEMENTED;
      }
      break;
    default:
      // Codes from 128 up are offered to the program's hook; lower ones go straight to the event
      // log.
      if (!(control >= 128 && on_user_control(control))) report_event(EVENTLOG_ERROR_TYPE, 106, nullptr);
      answer = ERROR_CALL_NOT_IMPLEMENTED;
  }
  report_status();
  return answer;
}

bool wservice::build_command_line(int argc, char** argv, ustring& program, ustring& line) {
  program = get_long_path_name();
  // program is set even when the answer is false; line changes only on success.
  if (argc < 0 || (argc > 0 && !argv)) return false;
  ustring out = ustring("\"") + program + "\"";
  for (int i = 0; i < argc; ++i) {
    const ustring arg(argv[i]);
    if (arg.contains("\"")) {
      fprintf(stderr, "%s: the argument %s holds a double quote and cannot be quoted\n", name_.c_str(), argv[i]);
      return false;
    }
    // Each argument is quoted, with or without blanks: the arguments -k and a b become "-k" "a b"
    // after the quoted path.
    out = out + " \"" + arg + "\"";
  }
  line = out;
  return true;
}

bool wservice::install(int argc, char** argv, const ustring& description) {
  ServiceProvider& provider = service_provider();
  sc_handle manager = 0, service = 0;
  if ((ws_last_error = provider.OpenSCManager(ustring(), ServiceProvider::SC_MANAGER_CREATE_SERVICE, manager)) != 0)
    return false;
  ustring program, line;
  if (!build_command_line(argc, argv, program, line)) {
    ws_last_error = win_errors::ERROR_INVALID_PARAMETER;
    provider.CloseServiceHandle(manager);
    return false;
  }
  if ((ws_last_error = provider.CreateService(manager, name_, line, service)) != 0) {
    provider.CloseServiceHandle(manager);
    return false;
  }
  const std::string key = std::string("HKEY_LOCAL_MACHINE\\") + kWsEventLogKey + name_.to_std();
  win_registry::create_key(key);
  win_registry::hkey h = 0;
  if (win_registry::open_key("HKEY_LOCAL_MACHINE", (kWsEventLogKey + name_.to_std()).c_str(),
                             win_registry::KEY_SET_VALUE, &h) != win_registry::ERROR_SUCCESS) {
    provider.CloseServiceHandle(service);
    provider.CloseServiceHandle(manager);
    return false;
  }
  // The program itself is named as the file that holds the event texts. The size counts the
  // terminating NUL.
  const std::string file = program.to_std();
  win_registry::set_value(h, "EventMessageFile", win_registry::REG_EXPAND_SZ, file.c_str(),
                          static_cast<uint32_t>(file.size() + 1));
  // Error 1, warning 2 and information 4 together.
  const uint32_t types = 7;
  win_registry::set_value(h, "TypesSupported", win_registry::REG_DWORD, &types, sizeof types);
  win_registry::close_key(h);
  report_event(EVENTLOG_INFORMATION_TYPE, 100, &name_);
  if (!description.isempty()) provider.ChangeServiceDescription(service, description);
  provider.CloseServiceHandle(service);
  provider.CloseServiceHandle(manager);
  return true;
}

bool wservice::remove() {
  ServiceProvider& provider = service_provider();
  sc_handle manager = 0, service = 0;
  if ((ws_last_error = provider.OpenSCManager(ustring(), ServiceProvider::SC_MANAGER_LOCK, manager)) != 0) return false;
  int64_t lock = 0;
  // The database stays locked around the delete; unlocking comes before the manager handle it was
  // taken through is closed.
  if ((ws_last_error = provider.LockServiceDatabase(manager, lock)) != 0) {
    report_event(EVENTLOG_ERROR_TYPE, 102, &name_);
    provider.CloseServiceHandle(manager);
    return false;
  }
  bool removed = false;
  if ((ws_last_error = provider.OpenService(manager, name_, ServiceProvider::SERVICE_DELETE, service)) == 0) {
    ws_last_error = provider.DeleteService(service);
    removed = ws_last_error == 0;
    report_event(removed ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE, removed ? 101 : 102, &name_);
    provider.CloseServiceHandle(service);
  }
  provider.UnlockServiceDatabase(lock);
  provider.CloseServiceHandle(manager);
  return removed;
}

bool wservice::is_installed() {
  ServiceProvider& provider = service_provider();
  sc_handle manager = 0, service = 0;
  // The answer is true only when the service opens, so a manager that cannot be opened also reads
  // as not installed.
  if (provider.OpenSCManager(ustring(), ServiceProvider::SC_MANAGER_CONNECT, manager) != 0) return false;
  const bool installed = provider.OpenService(manager, name_, ServiceProvider::SERVICE_QUERY_CONFIG, service) == 0;
  if (installed) provider.CloseServiceHandle(service);
  provider.CloseServiceHandle(manager);
  return installed;
}

bool wservice::set_image_path(const ustring& line) {
  // The service manager is not asked; the value is replaced directly in the registry, terminator
  // included.
  const std::string key = kWsServicesKey + name_.to_std();
  win_registry::hkey h = 0;
  if (win_registry::open_key("HKEY_LOCAL_MACHINE", key.c_str(), win_registry::KEY_SET_VALUE, &h) !=
      win_registry::ERROR_SUCCESS) {
    printf("Cannot open HKLM registry key %s for service %s\n", key.c_str(), name_.c_str());
    return false;
  }
  const std::string value = line.to_std();
  const bool ok = win_registry::set_value(h, "ImagePath", win_registry::REG_EXPAND_SZ, value.c_str(),
                                          static_cast<uint32_t>(value.size() + 1)) == win_registry::ERROR_SUCCESS;
  win_registry::close_key(h);
  return ok;
}

bool wservice::report_event(uint16_t type, uint32_t id, const ustring* text) {
  // The service main, the control handler and the console commands report from their own threads.
  std::lock_guard<std::mutex> hold(event_lock_);
  ServiceProvider& provider = service_provider();
  // The source is registered at the first event and kept until the destructor, under the name held
  // at that moment, so a /ServiceName option has to be read before anything is logged.
  if (!event_source_ && provider.RegisterEventSource(name_, event_source_) != 0) {
    // Back to 0, so the next event tries the registration again.
    event_source_ = 0;
    return false;
  }
  return provider.ReportEvent(event_source_, type, id, text) == 0;
}
