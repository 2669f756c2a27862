// Database export and import, and the product serial file of export
// packages. Export (55) and the import request (56) run on the master's DB
// management thread; the package fetch (57) on every working node's. The
// import task (import_task.h) then runs on the bus's completion threads.
// One import at a time per master: a second one is refused while a task runs
// (an atomic flag). Package files are checked before use: members must be
// regular files at the top level, databases pass a quick check.
#pragma once

#include <cstdint>

constexpr const char *KEMO_EXPORT_BASE_DIR = "/QIR/brisel_data";
constexpr const char *KEMO_EXPORT_RETRY_DIR = "/QIR/kemo/store";
constexpr const char *KEMO_IMPORT_DIR = "/QIR/brisel_data/kemo_import";
constexpr const char *KEMO_EXPORT_SN_FILE = "ExportProductSN.ini";
constexpr const char *KEMO_COMPRESS_SCRIPT = "/QIR/script/kemo_compress_db_file.sh";
constexpr uint32_t KEMO_SERIAL_FILE_SN_SIZE = 256;
constexpr int32_t KEMO_EXPORT_TRANSPORT_FAIL = 93;

// Writes "SN=<serial>" (no line end, mode 0600) as "kemo_export/ExportProductSN.ini"
// under baseDir; 0 or -1 (the file removed when its mode cannot be set).
int32_t saveCurProductSN(const char *serial, const char *baseDir);
// The serial of the fetched package (import directory): the rest of its first
// line starting "SN=", line feed included; a package without the file gives
// the cluster's own serial. out holds KEMO_SERIAL_FILE_SN_SIZE bytes; 0 or -1.
int32_t getSaveProductSN(char *out);

// Handlers of the DB management thread; each owns and answers its message.
int32_t procKemoExportReq(void *message, uint32_t length);
int32_t procKemoImportReq(void *message, uint32_t length);
int32_t procKemoFetchImportReq(void *message, uint32_t length);

// The node's part of an import: fetches the package from clientNode's path
// into the import directory, unpacks it, checks its members and serial and
// places the database files as their next generation; 0 or -1 (nothing new
// left in place).
int32_t prepareImportDbFile(uint16_t clientNode, const char *path, const char *name, uint32_t option);

// Exports name (option 0) or every exportable database (option 1) into
// "<base>/kemo_export_tar/<name>.tgz" and puts it into clientNode's path;
// 0, 93 when only the transfer failed, else -1.
int32_t exportKemoFile(uint16_t clientNode, const char *path, const char *name, uint32_t option,
                       const char *base);

// True when path is absolute and canonical: no empty, "." or ".." component,
// no trailing "/", no control character, no component starting with "-",
// fits 256 bytes.
bool isClientPathSafe(const char *path);

// The virtual DB manager's adaptation of an imported registry file in its
// generation directory (startCheckVirDbImportUpdate), registered by the
// virtual DB manager's init (null: none).
typedef int32_t (*KemoVirImportUpdateFn)(const char *dir);
void setKemoVirImportUpdate(KemoVirImportUpdateFn update);
