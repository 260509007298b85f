package com.ventorel.gateway;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;
import java.util.Base64;

// The agent's pure parts, run against the built jar: the authenticator code, the notice and
// error texts, the request line reader and the argument decoding. A failure names the case only,
// never a secret or a code.
public final class AgentUnitTest {
  private static int failures;

  private static void check(String name, boolean passed) {
    if (!passed) {
      failures++;
      System.out.println("FAILED: " + name);
    }
  }

  private static String codeOrError(String secret, long seconds) {
    try {
      return Agent.totp(secret, seconds);
    } catch (Exception failed) {
      return "error:" + failed.getMessage();
    }
  }

  // RFC 6238, appendix B, SHA-1 rows: the ASCII key "12345678901234567890", eight digits cut
  // to the last six.
  private static void rfc6238Vectors() {
    String key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    long[] times = {59L, 1111111109L, 1111111111L, 1234567890L, 2000000000L, 20000000000L};
    String[] codes = {"94287082", "07081804", "14050471", "89005924", "69279037", "65353130"};
    for (int i = 0; i < times.length; i++)
      check("RFC 6238 vector at " + times[i], codeOrError(key, times[i]).equals(codes[i].substring(2)));
  }

  private static void secretRules() {
    String clean = "JBSWY3DPEHPK3PXPJBSWY3DP";
    long at = 1700000000L;
    String expected = codeOrError(clean, at);
    check("clean secret gives a code", expected.matches("[0-9]{6}"));
    String[][] sameAsClean = {
        {"lower case", "jbswy3dpehpk3pxpjbswy3dp"},
        {"mixed case", "JbSwY3dPeHpK3pXpJbSwY3dP"},
        {"groups of four", "JBSW Y3DP EHPK 3PXP JBSW Y3DP"},
        {"tabs and line ends", "\tJBSWY3DP\nEHPK3PXP\r\nJBSWY3DP "},
        {"padding", "JBSWY3DPEHPK3PXPJBSWY3DP===="},
        {"padding inside", "JBSWY3DP=EHPK3PXP=JBSWY3DP"},
        {"no-break spaces", "JBSWY3DP\u00a0EHPK3PXP\u2007JBSWY3DP"},
    };
    for (String[] row : sameAsClean) check(row[0] + " gives the clean secret's code", codeOrError(row[1], at).equals(expected));
    String[][] refused = {
        {"15 characters (9 bytes)", "JBSWY3DPEHPK3PX", "error:invalid secret"},
        {"16 characters (10 bytes) is enough", "JBSWY3DPEHPK3PXP", null},
        {"empty", "", "error:invalid secret"},
        {"only blanks and padding", "  == ", "error:invalid secret"},
        {"digit outside the alphabet", "JBSWY3DPEHPK3PXP1", "error:invalid base32"},
        {"digit 8", "JBSWY3DPEHPK3PX8", "error:invalid base32"},
        {"hyphen", "JBSW-Y3DP-EHPK-3PXP", "error:invalid base32"},
    };
    for (String[] row : refused) {
      String got = codeOrError(row[1], at);
      check(row[0], row[2] == null ? got.matches("[0-9]{6}") : got.equals(row[2]));
    }
    check("the next 30-second step gives another code",
        !codeOrError(clean, 1700000010L).equals(codeOrError(clean, 1700000040L)));
    check("one step holds for 30 seconds", codeOrError(clean, 1699999980L).equals(codeOrError(clean, 1700000009L)));
  }

  private static void windowTexts() {
    String notice = "Warning THIS IS NOT A BROKERAGE ACCOUNT. This is a paper trading account.\n"
        + "Please   confirm that you understand and wish\tto conduct simulated trading before proceeding.";
    check("notice in any case and spacing", Agent.isPaperNoticeText(notice));
    check("notice without one of its parts", !Agent.isPaperNoticeText(notice.replace("simulated", "real")));
    String disconnected = "Error Connection to server failed:\n  Server disconnected, please try again";
    check("server-disconnected text with a line break", Agent.isNetworkLoginFailure(disconnected));
    check("server-disconnected text keeps its case", !Agent.isNetworkLoginFailure(disconnected.toLowerCase()));
  }

  private static String lineOrError(byte[] bytes) {
    try {
      return "line:" + Agent.boundedLine(new ByteArrayInputStream(bytes));
    } catch (IOException failed) {
      return "error:" + failed.getMessage();
    }
  }

  private static void requestLines() {
    byte[] longest = new byte[32768];
    Arrays.fill(longest, (byte) 'x');
    longest[32767] = '\n';
    check("32768 bytes with the line feed last is one request", lineOrError(longest).equals("line:" + "x".repeat(32767)));
    byte[] oversized = new byte[32769];
    Arrays.fill(oversized, (byte) 'x');
    oversized[32768] = '\n';
    check("32769 bytes is oversized", lineOrError(oversized).equals("error:oversized control request"));
    check("end of stream before the line feed", lineOrError("abc".getBytes(StandardCharsets.UTF_8)).startsWith("error:"));
    check("only the first line is read", lineOrError("a\tb\nc\n".getBytes(StandardCharsets.UTF_8)).equals("line:a\tb"));
  }

  private static void argumentDecoding() {
    String encoded = Base64.getEncoder().encodeToString("fake-üser".getBytes(StandardCharsets.UTF_8));
    try {
      check("Base64 then UTF-8", Agent.decodeText(encoded).equals("fake-üser"));
    } catch (Exception failed) {
      check("Base64 then UTF-8", false);
    }
    String[] bad = {"not base64!", "/w==", "%%%%"};
    for (String value : bad) {
      boolean refused;
      String message = "";
      try {
        Agent.decodeText(value);
        refused = false;
      } catch (Exception failed) {
        refused = true;
        message = String.valueOf(failed.getMessage());
      }
      check("bad argument refused", refused);
      check("the refusal quotes nothing of the value", !message.contains("!") && !message.contains("%") && !message.contains("21"));
    }
  }

  private static void exitReasons() {
    long quit = 1_700_000_000_000L;
    check("exit 10 seconds after a quit request", Agent.exitReason(quit + 10_000, quit).equals("user_quit"));
    check("exit 29.999 seconds after", Agent.exitReason(quit + 29_999, quit).equals("user_quit"));
    check("exit 30 seconds after", Agent.exitReason(quit + 30_000, quit).equals("unexpected_exit"));
    check("exit 31 seconds after", Agent.exitReason(quit + 31_000, quit).equals("unexpected_exit"));
    check("exit without a quit request", Agent.exitReason(quit, 0).equals("unexpected_exit"));
  }

  // A link planted at the temporary name an earlier version reused (hard or symbolic), or at the
  // target itself, never receives the text: the file is replaced, never written through.
  private static void fileReplacement() {
    try {
      Path directory = Files.createTempDirectory("vrl-agent-files");
      Path victim = directory.resolve("notes.txt");
      Files.write(victim, "the user's own text".getBytes(StandardCharsets.UTF_8));
      Path target = directory.resolve("agent.endpoint");
      long pid = ProcessHandle.current().pid();
      Files.createLink(directory.resolve("agent.endpoint." + pid + ".tmp"), victim);
      Files.createSymbolicLink(directory.resolve(".agent.endpoint.tmp"), victim);
      Agent.replaceFile(target, "4242");
      check("the endpoint holds the text", new String(Files.readAllBytes(target), StandardCharsets.UTF_8).equals("4242"));
      check("the endpoint is private", PosixFilePermissions.toString(Files.getPosixFilePermissions(target)).equals("rw-------"));
      Path exit = directory.resolve("agent.endpoint.exit");
      Files.createSymbolicLink(exit, victim);
      Agent.replaceFile(exit, "user_quit");
      check("a link at the target is replaced", !Files.isSymbolicLink(exit));
      check("the exit file holds the text", new String(Files.readAllBytes(exit), StandardCharsets.UTF_8).equals("user_quit"));
      check("the planted file is untouched",
          new String(Files.readAllBytes(victim), StandardCharsets.UTF_8).equals("the user's own text"));
      long temporaries;
      try (var listing = Files.list(directory)) {
        temporaries = listing.filter(path -> path.getFileName().toString().matches("\\.agent\\.endpoint.*\\.[0-9]+\\.tmp")).count();
      }
      check("no temporary file is left", temporaries == 0);
      try (var listing = Files.list(directory)) {
        for (Path path : (Iterable<Path>) listing::iterator) Files.delete(path);
      }
      Files.delete(directory);
    } catch (IOException failed) {
      check("file replacement: " + failed.getClass().getSimpleName(), false);
    }
  }

  public static void main(String[] arguments) {
    fileReplacement();
    exitReasons();
    rfc6238Vectors();
    secretRules();
    windowTexts();
    requestLines();
    argumentDecoding();
    if (failures > 0) {
      System.out.println(failures + " failed");
      System.exit(1);
    }
    System.out.println("all passed");
  }
}
