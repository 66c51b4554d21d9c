/* libqup: finds, downloads and checks updates from a release feed, and hands
 * them to the updater. A plain C interface, so that C, C++ and any language
 * with a foreign-function interface can call it.
 *
 * Typical use, at start-up or from a menu item:
 *
 *   qup_client* c = qup_client_new("https://example.org/app/releases.json",
 *                                  "1.4.2", "/home/u/.cache/app/update");
 *   if (qup_check(c) == QUP_OK && qup_download(c) == QUP_OK &&
 *       qup_start_updater(c, "/opt/app/bin/updater", "/opt/app", NULL, argv) == QUP_OK)
 *     exit(0);   // the updater waits for this process, then applies the update
 *   else if (qup_error(c)[0]) fprintf(stderr, "update: %s\n", qup_error(c));
 *   qup_client_free(c);
 *
 * A handle is used by one thread at a time; different handles are
 * independent. Every function that can fail returns a qup_result and leaves
 * a message in the handle (qup_error). Strings returned by the library stay
 * valid until the next call on the same handle or until it is freed.
 */
#ifndef QUP_QUP_H_
#define QUP_QUP_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUP_BUILDING_LIBRARY)
#define QUP_API __attribute__((visibility("default")))
#else
#define QUP_API
#endif

/* Result codes. The numbers never change. */
typedef enum qup_result {
  QUP_OK = 0,
  QUP_NO_UPDATE = 1,      /* qup_check: nothing newer than the running version */
  QUP_ERR_ARGUMENT = 2,   /* a null or malformed argument, or a call out of order */
  QUP_ERR_NO_MEMORY = 3,
  QUP_ERR_NETWORK = 4,    /* connection, TLS, redirect or timeout failure */
  QUP_ERR_HTTP = 5,       /* the server answered with an error status (404, ...) */
  QUP_ERR_FEED = 6,       /* the feed is malformed, too large, or has no such channel */
  QUP_ERR_SIZE = 7,       /* the server sent more or fewer bytes than the feed says */
  QUP_ERR_CHECKSUM = 8,   /* the download's SHA-256 is not the feed's */
  QUP_ERR_SIGNATURE = 9,  /* the signature is missing, malformed or does not verify */
  QUP_ERR_FILE = 10,      /* the update directory cannot be read or written */
  QUP_ERR_CANCELLED = 11, /* the progress callback asked to stop; the part is kept */
  QUP_ERR_START = 12      /* the updater cannot be started */
} qup_result;

typedef struct qup_client qup_client;

/* Progress of a download: bytes received of the total the feed gives
 * (resumed bytes count as received). Return 0 to go on, anything else to
 * cancel the download (it then fails with QUP_ERR_CANCELLED and can be
 * resumed by a later qup_download). */
typedef int (*qup_progress_fn)(void* user, uint64_t done, uint64_t total);

/* A client for one feed URL (http or https), the running version and the
 * application's update directory (made when missing). Null only when memory
 * runs out. Arguments are checked by qup_check, which reports them. */
QUP_API qup_client* qup_client_new(const char* feed_url, const char* current_version,
                           const char* update_dir);
QUP_API void qup_client_free(qup_client* client);

/* The message of the last failure on this handle, "" after a success. */
QUP_API const char* qup_error(const qup_client* client);
/* A short fixed name for a result code, such as "QUP_ERR_CHECKSUM". */
QUP_API const char* qup_result_name(qup_result result);

/* Settings; each returns QUP_OK or QUP_ERR_ARGUMENT. */
QUP_API qup_result qup_set_channel(qup_client* client, const char* channel); /* default "stable" */
/* A minisign public key file (as "minisign -G" writes it). With a key, every
 * package must carry a signature by that key, checked before it is placed. */
QUP_API qup_result qup_set_public_key_file(qup_client* client, const char* path);
/* Seconds to connect, and seconds without a single byte before a transfer
 * counts as stalled. Defaults 30 and 60. */
QUP_API qup_result qup_set_timeouts(qup_client* client, long connect_seconds, long stall_seconds);
QUP_API void qup_set_progress(qup_client* client, qup_progress_fn fn, void* user);

/* Fetches the feed and looks for the newest release of the channel that is
 * newer than the running version. QUP_OK when there is one (then the
 * qup_update_* functions describe it), QUP_NO_UPDATE when there is none. */
QUP_API qup_result qup_check(qup_client* client);

/* The release found by qup_check, and the package chosen for it: the delta
 * from the running version when the feed has one, else the complete package.
 * Null or 0 before a successful qup_check. */
QUP_API const char* qup_update_version(const qup_client* client);
QUP_API const char* qup_update_date(const qup_client* client);
QUP_API const char* qup_update_notes(const qup_client* client);
QUP_API const char* qup_update_url(const qup_client* client);
QUP_API uint64_t qup_update_size(const qup_client* client);
QUP_API int qup_update_is_delta(const qup_client* client);

/* Downloads the chosen package into the update directory: redirects
 * followed, at most the feed's size accepted, SHA-256 computed as the bytes
 * arrive, an interrupted download resumed from where it stopped. When a
 * public key is set, the signature is downloaded first and checked against
 * the package. Only when everything matches are the signature
 * (update.qar.minisig) and the package (update.qar) renamed into place; after
 * any failure there is no update.qar in the directory. */
QUP_API qup_result qup_download(qup_client* client);

/* The process the updater waits for before it changes anything; 0 (the
 * default) means the calling process. A shell front end passes its parent. */
QUP_API qup_result qup_set_wait_pid(qup_client* client, long pid);

/* Starts the updater in the background: it gets the update directory, the
 * id of the process to wait for (see qup_set_wait_pid), working_dir (null: the current directory) and argv (the
 * command line that starts the application again, null-terminated; argv[0]
 * a path). It runs in install_dir, the installation to update. The caller
 * should exit soon after: the updater waits for it. */
QUP_API qup_result qup_start_updater(qup_client* client, const char* updater_path, const char* install_dir,
                             const char* working_dir, char* const argv[]);

/* The outcome of the last update, from update.status in the update
 * directory: *code is -1 when there is no outcome recorded, 0 when the last
 * update succeeded, else the updater's result code. QUP_OK, or QUP_ERR_FILE
 * when the status file exists but cannot be read or understood. */
QUP_API qup_result qup_last_outcome(qup_client* client, int* code);

#ifdef __cplusplus
}
#endif

#endif /* QUP_QUP_H_ */
