// The settings record `opt`, read by every layer.
//
// Texts are owned copies; std::nullopt means "none".  Vectors are empty when
// "none".  Integer flags are 0/1 unless said otherwise.  Byte counts and rates
// are 64-bit so that "3g" fits.  Nothing changes after start-up: what a run
// counts lives in run_state, what a retrieval needs is passed to it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// The most retrievals that run at once: each worker holds a thread's stack
// and buffers, and more connections than this to one site help nobody.
inline constexpr int MAX_JOBS = 256;

struct options {
  int verbose = -1;             // -1 until the driver resolves it from quiet
  int quiet = 0;
  int tries = 20;               // 0 = unlimited
  int jobs = 1;                 // retrievals run at once (1 to MAX_JOBS)
  int background = 0;
  int killlonger = 0;
  int ignorelength = 0;
  int compression = 0;          // 1 ("auto"): ask for compressed bodies and store them decoded; 0 ("none")
  int content_disposition = 0;  // name files after the Content-Disposition of a 2xx answer
  int recursive = 0;
  int spanhosts = 0;
  int relativeonly = 0;
  int noparent = 0;
  int reclevel = 5;             // after start-up -1 = infinite
  int dirstruct = 0;
  int no_dirstruct = 0;         // always the opposite of what "dirstruct" stored
  int cutdirs = 0;
  int addhostdir = 1;
  int noclobber = 0;
  std::optional<std::string> dirprefix = std::string(".");
  std::optional<std::string> logfile;
  std::optional<std::string> events;     // the file of JSON lines, one per retrieval ("-": standard output)
  std::optional<std::string> input;
  int forcehtml = 0;
  int spider = 0;
  std::vector<std::string> accept;
  std::vector<std::string> reject;
  std::vector<std::string> excludedirectories;
  std::vector<std::string> includedirectories;
  std::vector<std::string> domains;
  std::vector<std::string> excludedomains;
  std::vector<std::string> followtags;
  std::vector<std::string> ignoretags;
  int followftp = 0;
  int retrsymlinks = 0;
  std::optional<std::string> outputdocument;
  int alwaysrest = 0;
  std::optional<std::string> login = std::string("anonymous");
  std::optional<std::string> passwd = std::string("-tuvo@");
  int netrc = 1;
  int glob = 1;
  int passiveftp = 0;           // -1 never, 0 off, 1 on, 2 always (locks at -1 and 2)
  std::optional<std::string> httpuser;
  std::optional<std::string> httppasswd;
  std::optional<std::string> user_header; // header lines, each ending CR LF
  int httpkeepalive = 1;
  int useproxy = 1;
  int cache = 1;
  std::optional<std::string> httpproxy;
  std::optional<std::string> ftpproxy;
  std::optional<std::string> httpsproxy;
  std::vector<std::string> noproxy;
  std::optional<std::string> base;
  std::optional<std::string> progress;
  std::optional<std::string> proxyuser;
  std::optional<std::string> proxypasswd;
  double timeout = 900;         // read and write wait, seconds; 0 = none
  double connect_timeout = 0;   // seconds per address connected to; 0 = the system's own
  double dns_timeout = 0;       // seconds for one name lookup; 0 = the resolver's own
  int randomwait = 0;
  int wait = 0;                 // seconds
  int waitretry = 0;            // seconds
  int retry_connrefused = 0;    // a refused connection is retried like a failed one
  std::vector<int> retry_on_http_error;  // HTTP statuses retried like a busy server's
  int robots = 1;
  int64_t limitrate = 0;        // bytes per second; 0 = no limit
  int64_t quota = 0;            // bytes; 0 = no quota
  int serverresponse = 0;
  int show_progress = 0;        // the progress display in any verbosity (also -nv and -q)
  int saveheaders = 0;
  int debug = 0;
  int timestamping = 0;
  int backupconverted = 0;
  int backups = 0;
  std::optional<std::string> useragent;
  std::optional<std::string> referer;
  int convertlinks = 0;
  int removelisting = 1;
  int htmlify = 1;
  std::optional<std::string> dotstyle;
  int64_t dotbytes = 1024;
  int dots_in_line = 50;
  int dotspacing = 10;
  int deleteafter = 0;
  int htmlextension = 0;
  int pagerequisites = 0;
  std::optional<sockaddr_in> bindaddress;
  int ipv4_only = 0;            // connect to IPv4 addresses only; never set with ipv6_only
  int ipv6_only = 0;            // connect to IPv6 addresses only; never set with ipv4_only
  std::optional<std::string> sslcertfile;
  std::optional<std::string> sslcertkey;
  std::optional<std::string> egdfile;
  int check_certificate = 1;               // refuse HTTPS servers whose certificate fails
  std::optional<std::string> ca_certificate;  // PEM file of certificates trusted besides the system's
  std::optional<std::string> ca_directory;    // hashed certificate directory trusted besides the system's
  int cookies = 1;
  std::optional<std::string> loadcookies;
  std::optional<std::string> savecookies;
  int hsts = 1;                            // remember and obey Strict-Transport-Security
  std::optional<std::string> hsts_file;    // the HSTS file; none: ~/.tuvo-hsts
  int https_only = 0;                      // recursion follows https links only
};

// Every layer reads the settings through this read-only view.  The record
// behind it is written only by start-up code in the application layer,
// through writable_settings() (declared there, out of reach of the layers
// below), before the first retrieval.
extern const options &opt;

// The program name that prefixes every start-up diagnostic; set first thing.
extern std::string exec_name;
