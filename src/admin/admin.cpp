#include "admin/admin.h"

#include <fstream>
#include <iostream>

#include "log.h"
#include "sqlite3x/sqlite3x.hpp"

void log_v(admin_options& options, const std::string& text) {
  if (options.verbose) std::cerr << text << "\n";
}

void log_v(admin_options& options, const boost::format& message) {
  log_v(options, message.str());
}

bool isFileExists(const std::string& path) {
  std::ifstream in(path.c_str());
  return in.is_open();
}

std::string form_line(std::string key, std::string value) {
  // Values are stored texts that any application may have chosen: escaped, a
  // login cannot clear the operator's screen or forge a record of its own.
  return key + ": " + escape_control_bytes(value) + "\n";
}

std::string form_block(sqlite3x::sqlite3_reader& reader, std::initializer_list<const char*> keys) {
  std::string block;
  int column = 0;
  for (const char* key : keys) block += form_line(key, reader.getstring(column++));
  return block + "\n";
}

bool count_matches(admin_context& actx, const char* count_sql, const std::string& id) {
  sqlite3x::sqlite3_command cmd(actx.ctx.connection, count_sql);
  cmd.bind(1, id);
  return cmd.executeint() != 0;
}
