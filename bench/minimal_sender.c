/* The floor for sending one message: the least a C program can do to deliver one HL7 message
 * over MLLP. It connects to 127.0.0.1:PORT, writes one frame, reads up to the ACK's end of
 * frame, and exits 0; 1 on any failure. No parsing, no deadline, no TLS.
 *   minimal_sender PORT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kFrame[] =
    "\x0bMSH|^~\\&|SND|SFAC|RCV|RFAC|20260101120000||ADT^A01^ADT_A01|MINIMAL1|T|2.5\r"
    "EVN|A01|20260101120000\rPID|1||123456^^^HOSP^MR||TESTPATIENT^JANE||19800101|F\r"
    "PV1|1|I|WARD^101^1\r\x1c\r";

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  size_t sent = 0, size = sizeof kFrame - 1;
  while (sent < size) {
    ssize_t n = write(fd, kFrame + sent, size - sent);
    if (n <= 0) return 1;
    sent += (size_t)n;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 1;
    if (memchr(buf, 0x1c, (size_t)n) != NULL) break;
  }
  close(fd);
  return 0;
}
