// SPDX-License-Identifier: GPL-3.0-or-later
// A subscriber on JeroMQ 0.3.6 (Debian's libjeromq-java), which speaks ZMTP 2.0 as libzmq 3.x
// does. Run as a single source file: java -cp /usr/share/java/jeromq.jar JeromqSubscriber.java
// ENDPOINT. Prints the version of libzmq it stands for, then each message it receives as a line:
// its parts in hex, separated by spaces (as pyzmq_subscriber.py prints them).
import org.zeromq.ZMQ;

public class JeromqSubscriber {
  private static final char[] DIGITS = "0123456789abcdef".toCharArray();

  public static void main(String[] args) {
    System.out.println("version " + ZMQ.getVersionString());
    System.out.flush();
    ZMQ.Context context = ZMQ.context(1);
    ZMQ.Socket socket = context.socket(ZMQ.SUB);
    socket.setRcvHWM(0);  // keeps all it is sent: losses are the publisher's
    socket.subscribe(new byte[0]);
    socket.connect(args[0]);
    StringBuilder line = new StringBuilder();
    for (;;) {
      byte[] part = socket.recv(0);
      if (part == null) return;
      if (line.length() > 0) line.append(' ');
      for (byte b : part) line.append(DIGITS[(b >> 4) & 0xf]).append(DIGITS[b & 0xf]);
      if (!socket.hasReceiveMore()) {
        System.out.println(line);
        System.out.flush();
        line.setLength(0);
      }
    }
  }
}
