// The least a FastCGI responder can do: accept, answer a fixed redirect of the
// relay's shape, repeat. The yardstick the relay's throughput is measured against.

#include <fcgiapp.h>

#include <cstring>

int main() {
  static const char response[] =
      "Status: 302 Found\r\n"
      "Location: http://app.test/back?velksid=http%3A%2F%2Fapp.test%3A80%2F0123456789abcdef0123456789abcdef\r\n"
      "P3P: CP=\"NON COR CURa ADMa OUR NOR UNI COM NAV STA\"\r\n"
      "\r\n";
  FCGX_Init();
  FCGX_Request request;
  FCGX_InitRequest(&request, 0, 0);
  while (FCGX_Accept_r(&request) == 0) {
    FCGX_PutStr(response, static_cast<int>(std::strlen(response)), request.out);
    char rest[4096];
    while (FCGX_GetStr(rest, sizeof rest, request.in) > 0) {
    }
    FCGX_Detach(&request);
    FCGX_Finish_r(&request);
  }
  return 0;
}
