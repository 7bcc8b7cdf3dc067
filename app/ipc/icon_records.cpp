/*
 * Reads the file icon requests argument, and writes the file icon batch and the application icon
 * list as JSON. Requests are read as a list of records, and their kind and mode words are matched
 * by local EnumReaders. The batch is written as assignments, then assets, and both carry an
 * iconKey member. Local word functions write kind and mode back using the same words the readers
 * accept.
 */
#include "app/ipc/icon_records.hpp"

namespace quillvane_lib::ipc {

namespace fi = quillvane_platform::file_icon;

namespace {

std::string_view kind_word(fi::FileIconKind kind) {
  // Any kind other than Directory is written as "file".
  return kind == fi::FileIconKind::Directory ? "directory" : "file";
}

std::string_view mode_word(fi::FileIconMode mode) {
  switch (mode) {
  case fi::FileIconMode::Generic: return "generic";
  case fi::FileIconMode::Path: return "path";
  // Automatic leaves the switch and reaches the final return. Any value the switch does not name
  // also gets "automatic".
  case fi::FileIconMode::Automatic: break;
  }
  return "automatic";
}

json::ReadResult<fi::FileIconKind> read_kind(const json::Value& v) {
  static const json::EnumReader<fi::FileIconKind> kReader{
      {"file", fi::FileIconKind::File}, {"directory", fi::FileIconKind::Directory}};
  return kReader(v);
}

json::ReadResult<fi::FileIconMode> read_mode(const json::Value& v) {
  static const json::EnumReader<fi::FileIconMode> kReader{
      {"automatic", fi::FileIconMode::Automatic},
      {"generic", fi::FileIconMode::Generic},
      {"path", fi::FileIconMode::Path}};
  return kReader(v);
}

} // namespace

json::ReadResult<std::vector<fi::FileIconRequest>>
read_file_icon_requests(const json::Value& value) {
  // Built once. It does not refuse unknown keys, so extra keys in a request are ignored. path is
  // read through PathTextReader, so a path holding a NUL fails that request.
  static const auto kRequest =
      json::RecordReader<fi::FileIconRequest>("struct FileIconRequest")
          .field("path", &fi::FileIconRequest::path, json::PathTextReader{})
          .field("kind", &fi::FileIconRequest::kind, &read_kind)
          .field("mode", &fi::FileIconRequest::mode, &read_mode);
  // std::cref makes the list reader call the static reader through a reference instead of copying
  // it and its std::function members. The first failing element fails the whole list.
  return json::list_of(std::cref(kRequest))(value);
}

void write_file_icon_batch(json::JsonWriter& w, const FileIconBatch& batch) {
  w.begin_object();
  w.list_member("assignments", batch.assignments, [](json::JsonWriter& out, const auto& a) {
    out.begin_object();
    out.member("path", a.path);
    out.member("kind", kind_word(a.kind));
    out.member("mode", mode_word(a.mode));
    out.member("iconKey", a.icon_key);
    out.end_object();
  });
  w.list_member("assets", batch.assets, [](json::JsonWriter& out, const FileIconAssetRecord& a) {
    out.begin_object();
    out.member("iconKey", a.icon_key);
    out.member("dataUrl", a.data_url);
    out.end_object();
  });
  w.end_object();
}

void write_application_icons(
    json::JsonWriter& w, const std::vector<services::application_icon::ApplicationIcon>& icons) {
  w.list_value(icons, [](json::JsonWriter& out, const auto& icon) {
    out.begin_object();
    out.member("path", icon.path);
    out.member("dataUrl", icon.data_url);
    out.end_object();
  });
}

} // namespace quillvane_lib::ipc
