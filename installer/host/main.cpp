// Entry of qvor-core-installer: composes the shell around the compiled-in application context and
// hands the main thread to its event loop.
#include "installer/host/app_config.h"
#include "installer/host/liveness.h"
#include "installer/host/page_assets.h"
#include "installer/host/shell.h"
#include "installer/host/shell_services.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

using installer::shell::FATAL_EXIT_STATUS;

constexpr size_t CONTEXT_THREAD_STACK_BYTES = 8 * 1024 * 1024;

// A fatal start-up error: the report on standard error; the caller then releases what it holds and
// ends with FATAL_EXIT_STATUS.
void reportFatalError(const char* message, const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", message, cause.c_str());
}

// What the context thread is given and what it hands back.
struct ContextTask {
  std::optional<installer::PageAssets> assets;
  std::optional<installer::ApplicationContext> context;
};

void* buildContextOnThread(void* data) {
  auto* task = static_cast<ContextTask*>(data);
  try {
    task->context.emplace(installer::buildApplicationContext(std::move(*task->assets)));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "building the application context failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "building the application context failed\n");
  }
  return nullptr;
}

}  // namespace

int main() {
  // A write to a pipe whose reader is gone must fail with EPIPE, not end the installer.
  std::signal(SIGPIPE, SIG_IGN);

  auto builder = installer::shell::Builder::withDefaults();
  builder.registerService(installer::shell::createShellCommandService());
  builder.registerService(installer::shell::createFileService());
  builder.setCommandHandler(&installer::handleHostCommand);

  ContextTask task;
  task.assets.emplace(installer::embeddedPageAssets());
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int status = pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_BYTES);
  pthread_t thread{};
  if (status == 0) status = pthread_create(&thread, &attributes, &buildContextOnThread, &task);
  pthread_attr_destroy(&attributes);
  if (status != 0) {
    reportFatalError("unable to create thread with 8MiB stack", std::strerror(status));
    return FATAL_EXIT_STATUS;
  }
  pthread_join(thread, nullptr);
  if (!task.context) {
    std::fprintf(stderr, "failed to create the compiled-in application context\n");
    std::_Exit(FATAL_EXIT_STATUS);
  }

  installer::shell::RunOutcome outcome = std::move(builder).buildAndRun(std::move(*task.context));
  if (!outcome.built) {
    reportFatalError("error while running Tessel Core Installer", outcome.error);
    return FATAL_EXIT_STATUS;
  }
  return outcome.exitCode;
}
