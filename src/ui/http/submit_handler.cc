// POST /api/v1/requests: a request from a multipart form (files, width, height, threshold), with
// the checks of the console's add and request. The uploaded files are written to a private
// directory of their own (mode 0700) and added from there, so the main-scene rule and every
// wire limit apply to them as to files picked by the operator; the directory goes when the
// request ends (or at once when it is refused).
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "coordinator/request_form.h"
#include "ui/http/api_routes.h"
#include "ui/http/json_views.h"
#include "wire/operator_texts.h"

namespace dryx {
namespace {

using nlohmann::json;

struct SubmitError {
  int status = 0;  // 0: none
  std::string code;
  std::string message;
};

// A base name as the wire carries it: no directory part, no "..", no control characters.
std::string NameProblem(const std::string& name) {
  if (name.empty()) return "a file has no name";
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    return "file names must be base names, without / or \\: " + name;
  }
  if (name.find("..") != std::string::npos || name == ".") {
    return "file names must not hold \"..\": " + name;
  }
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7F) return "file names must not hold control characters";
  }
  if (name.size() > 64) return "file names may have at most 64 characters: " + name;
  return "";
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && done == content.size();
}

std::string TempRoot(const HttpSettings& settings) {
  if (!settings.temp_root.empty()) return settings.temp_root;
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// The form's files and fields, checked; `error.status` is set when they do not pass.
struct SubmitForm {
  std::vector<const httplib::MultipartFormData*> files;
  StagedRequest staged;
  std::string threshold;
};

SubmitForm ReadForm(const ApiContext& c, const httplib::Request& req, SubmitError& error) {
  SubmitForm form;
  if (!req.is_multipart_form_data()) {
    error = {400, "not_multipart",
             "Send the request as multipart/form-data (files, width, height)."};
    return form;
  }
  const auto field = [&req](const char* key) {
    return req.has_file(key) ? req.get_file_value(key).content : std::string();
  };
  const auto range = req.files.equal_range("files");
  for (auto it = range.first; it != range.second; ++it) form.files.push_back(&it->second);
  if (form.files.empty()) {
    error = {400, "no_files", "Give the scene's files as \"files\" parts, a .ryx among them."};
    return form;
  }
  if (static_cast<int>(form.files.size()) > c.settings.limits.max_files) {
    error = {400, "too_many_files",
             "At most " + std::to_string(c.settings.limits.max_files) + " files a request."};
    return form;
  }
  for (const httplib::MultipartFormData* f : form.files) {
    if (std::string why = NameProblem(f->filename); !why.empty()) {
      error = {400, "bad_file_name", why};
      return form;
    }
  }
  RequestForm typed;
  typed.width = field("width");
  typed.height = field("height");
  form.threshold = field("threshold");
  typed.aa_checked = !form.threshold.empty();
  typed.aa_text = form.threshold;
  if (!ConvertRequestForm(typed, form.staged)) {
    error = {400, "bad_form",
             std::string(text::kFormErrorText) +
                 " (width and height: whole numbers; threshold: \"0\" or \"1\""
                 " then digits and at most one point)"};
  }
  return form;
}

// The hand-over, as the console's add and request do it, under the port's mutex.
HandOverResult HandOver(ApiContext& c, const SubmitForm& form,
                        const std::vector<std::string>& paths, SubmitError& error) {
  HandOverResult result;
  c.port.Exclusive([&](FrontEndPort& port) {
    if (!port.PendingFiles().empty()) {
      error = {409, "files_pending",
               "The operator has picked files for a request of their own; try again later."};
      return;
    }
    const auto take_back = [&](size_t n) {
      for (size_t i = 0; i < n; ++i) (void)port.RemoveFile(paths[i]);
    };
    for (size_t i = 0; i < paths.size(); ++i) {
      if (std::string refusal = port.AddFile(paths[i]); !refusal.empty()) {
        take_back(i);
        error = {400, "file_refused", refusal};
        return;
      }
    }
    if (std::string refusal = port.CheckRequest(form.staged); !refusal.empty()) {
      take_back(paths.size());
      error = {400, "request_refused", refusal};
      return;
    }
    port.BeginHandOver(form.staged);
    // The scheduler answers at once unless it is stopping; then the web side is stopping too.
    while (!port.AwaitHandOver(200)) {
      if (c.state.closed()) {
        error = {503, "stopping", "The coordinator is stopping."};
        return;
      }
    }
    result = port.FinishHandOver();
    if (!result.accepted) {
      take_back(paths.size());
      error = {409, "request_refused", result.refusal};
    }
  });
  return result;
}

void Submit(ApiContext& c, const httplib::Request& req, httplib::Response& res) {
  SubmitError error;
  const SubmitForm form = ReadForm(c, req, error);
  const auto fail = [&res](const SubmitError& e) {
    res.status = e.status;
    res.set_content(ErrorBody(e.code, e.message), "application/json");
  };
  if (error.status != 0) return fail(error);
  std::string pattern = TempRoot(c.settings) + "/dryx-web-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail({500, "no_directory", "Cannot make a private directory for the files."});
  }
  const std::string dir = pattern;
  std::vector<std::string> paths;
  std::vector<std::string> names;
  for (const httplib::MultipartFormData* f : form.files) {
    paths.push_back(dir + "/" + f->filename);
    names.push_back(f->filename);
    if (!WriteWholeFile(paths.back(), f->content)) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
      // O_EXCL: the same name twice in one upload.
      return fail({400, "file_refused", "Cannot write " + f->filename + " (given twice?)."});
    }
  }
  const HandOverResult result = HandOver(c, form, paths, error);
  if (error.status != 0) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return fail(error);
  }
  c.state.NoteSubmitted(result.request_id, names, form.threshold, dir);
  res.status = 201;
  res.set_header("Location", "/api/v1/requests/" + std::to_string(result.request_id));
  res.set_content(json{{"id", result.request_id}}.dump(), "application/json");
}

}  // namespace

void InstallSubmit(httplib::Server& server, ApiContext& context) {
  ApiContext* c = &context;
  server.Post("/api/v1/requests",
              [c](const httplib::Request& req, httplib::Response& res) { Submit(*c, req, res); });
}

}  // namespace dryx
