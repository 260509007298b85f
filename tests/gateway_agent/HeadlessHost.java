import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.Locale;
import javax.swing.SwingUtilities;

// Stands in for the gateway's own main in a JVM without a display: it reports what the agent
// changed before main ran, then takes lines on its standard input: "block" ties up the event
// thread for good, "exit" (or the end of input) ends the process with status 3, an exit that
// nobody asked for.
public final class HeadlessHost {
  public static void main(String[] arguments) throws Exception {
    boolean control = Thread.getAllStackTraces().keySet().stream()
        .anyMatch(thread -> thread.getName().equals("vrl-gateway-control"));
    System.out.println("jtsConfigDir=" + System.getProperty("jtsConfigDir"));
    System.out.println("locale=" + Locale.getDefault().toLanguageTag());
    System.out.println("control=" + control);
    System.out.flush();
    BufferedReader input = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    for (String line = input.readLine(); line != null && !line.equals("exit"); line = input.readLine()) {
      if (line.equals("block")) {
        SwingUtilities.invokeLater(() -> {
          try {
            Thread.sleep(Long.MAX_VALUE);
          } catch (InterruptedException ignored) {
            Thread.currentThread().interrupt();
          }
        });
        System.out.println("blocked");
        System.out.flush();
      }
    }
    System.exit(3);
  }
}
