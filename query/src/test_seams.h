// What the test build of the query component lets its tests change, reached
// with dlsym on the loaded component (never a setting a host or user sees):
//
//   void BriselTestRefuseWorkers(int refuse)
//       non-zero: starting a worker thread fails as it would
//       when the process is out of threads, so a test sees the object's
//       reaction to it.
//
//   void BriselTestTrustCertificates(const char* ca_file)
//       HTTPS requests verify the server against the certificates of that
//       PEM file instead of the system's (a test's self-signed server);
//       null or "" goes back to the system's.
#pragma once

inline constexpr const char* kBriselRefuseWorkersSeam = "BriselTestRefuseWorkers";
using BriselRefuseWorkersFn = void (*)(int refuse);
extern "C" void BriselTestTrustCertificates(const char* ca_file);
