import java.awt.BorderLayout;
import java.awt.FlowLayout;
import java.awt.GridLayout;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.Locale;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;
import javax.swing.AbstractButton;
import javax.swing.ButtonGroup;
import javax.swing.JButton;
import javax.swing.JCheckBox;
import javax.swing.JDialog;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.JMenu;
import javax.swing.JMenuBar;
import javax.swing.JMenuItem;
import javax.swing.JPanel;
import javax.swing.JPasswordField;
import javax.swing.JScrollPane;
import javax.swing.JTextArea;
import javax.swing.JTextField;
import javax.swing.JToggleButton;
import javax.swing.JTree;
import javax.swing.SwingUtilities;
import javax.swing.Timer;
import javax.swing.WindowConstants;
import javax.swing.event.DocumentEvent;
import javax.swing.event.DocumentListener;
import javax.swing.tree.DefaultMutableTreeNode;
import javax.swing.tree.TreePath;

/**
 * A test-only stand-in for IB Gateway's windows: the login window with its trading-mode buttons,
 * the authenticating window, the second-factor dialog, the paper-trading notice, the
 * server-disconnected error, the login failure, and the main window with its Configure menu and
 * the modal Configuration dialog holding API > Settings > "Read-Only API". The scenario comes from
 * environment variables (see the launcher, ibgateway). Every step the gateway takes is written to
 * the events file, never a credential or a code, so the test can tell what the agent did.
 */
public final class FakeGateway {
  static final String USER = env("FAKE_GATEWAY_USER", "fake-user");
  static final String PASSWORD = env("FAKE_GATEWAY_PASSWORD", "fake-password");
  static final String LAYOUT = env("FAKE_GATEWAY_LOGIN_LAYOUT", "plain");
  static final String SECOND_FACTOR = env("FAKE_GATEWAY_SECOND_FACTOR", "");
  static final String TOTP_SECRET = env("FAKE_GATEWAY_TOTP_SECRET", "");
  static final boolean PAPER_NOTICE = env("FAKE_GATEWAY_PAPER_NOTICE", "0").equals("1");
  static final boolean READONLY_STICKS = !env("FAKE_GATEWAY_READONLY_STICKS", "1").equals("0");
  static boolean disconnectNext = env("FAKE_GATEWAY_DISCONNECT_FIRST", "0").equals("1");
  static final Path EVENTS = Paths.get(env("FAKE_GATEWAY_EVENTS", "/dev/null"));
  static final String ACTIONS = env("FAKE_GATEWAY_ACTIONS", "");

  static JFrame loginFrame;
  static JToggleButton live;
  static JToggleButton paper;
  static JTextField userField;
  static JPasswordField passwordField;
  static JTextField extraField;
  static JButton loginButton;
  static JFrame mainFrame;
  static JMenuItem exitItem;
  static JDialog configuration;
  static boolean readOnlyApi;
  static String mode = "";

  static String env(String name, String fallback) {
    String value = System.getenv(name);
    return value == null ? fallback : value;
  }

  static synchronized void event(String text) {
    try {
      Files.write(EVENTS, (text + "\n").getBytes(StandardCharsets.UTF_8), StandardOpenOption.CREATE,
          StandardOpenOption.APPEND, StandardOpenOption.WRITE);
    } catch (IOException ignored) {
      // A missing events file only hides what happened from the test.
    }
  }

  static void later(int milliseconds, Runnable step) {
    Timer timer = new Timer(milliseconds, e -> step.run());
    timer.setRepeats(false);
    timer.start();
  }

  public static void main(String[] arguments) {
    event("started settings=" + (arguments.length == 1 ? arguments[0] : "?") + " jtsConfigDir="
        + System.getProperty("jtsConfigDir") + " locale=" + Locale.getDefault().toLanguageTag());
    SwingUtilities.invokeLater(() -> {
      buildLogin();
      // The gateway takes a moment before its first window shows.
      later(300, () -> loginFrame.setVisible(true));
      if (!ACTIONS.isEmpty()) new Timer(100, e -> userActions()).start();
    });
  }

  // ---- login window ----

  static void buildLogin() {
    loginFrame = new JFrame("IB Gateway");
    loginFrame.setDefaultCloseOperation(WindowConstants.EXIT_ON_CLOSE);
    JPanel panel = new JPanel(new GridLayout(0, 2));
    live = new JToggleButton("Live Trading");
    paper = new JToggleButton("Paper Trading");
    ButtonGroup modes = new ButtonGroup();
    modes.add(live);
    modes.add(paper);
    boolean paperFirst = env("FAKE_GATEWAY_MODE", "live").equals("paper");
    (paperFirst ? paper : live).setSelected(true);
    live.addActionListener(e -> modeChanged("live"));
    paper.addActionListener(e -> modeChanged("paper"));
    panel.add(live);
    panel.add(paper);
    JTextField version = new JTextField("Build 10.30.1");
    version.setEditable(false);
    panel.add(new JLabel("Version"));
    panel.add(version);
    panel.add(new JLabel("Username"));
    userField = new JTextField(16);
    userField.getDocument().addDocumentListener(new DocumentListener() {
      public void insertUpdate(DocumentEvent e) { event("user field filled"); }
      public void removeUpdate(DocumentEvent e) {}
      public void changedUpdate(DocumentEvent e) {}
    });
    panel.add(userField);
    panel.add(new JLabel("Password"));
    passwordField = new JPasswordField(16);
    panel.add(passwordField);
    if (!LAYOUT.equals("plain")) {
      panel.add(new JLabel("Trading Account"));
      extraField = new JTextField(16);
      panel.add(extraField);
    }
    if (LAYOUT.equals("more_options")) {
      JButton more = new JButton("More Options");
      more.addActionListener(e -> {
        // The options fold away and the form shows the two login fields only.
        extraField.setVisible(false);
        more.setText("Fewer Options");
        event("options folded");
      });
      panel.add(more);
    }
    loginButton = new JButton(paperFirst ? "Paper Log In" : "Log In");
    loginButton.addActionListener(e -> SwingUtilities.invokeLater(FakeGateway::submitted));
    panel.add(loginButton);
    loginFrame.getContentPane().add(panel);
    loginFrame.pack();
  }

  static void modeChanged(String chosen) {
    loginButton.setText(chosen.equals("paper") ? "Paper Log In" : "Log In");
    event("mode " + chosen);
  }

  static void submitted() {
    mode = paper.isSelected() ? "paper" : "live";
    boolean right = userField.getText().equals(USER) && new String(passwordField.getPassword()).equals(PASSWORD);
    if (disconnectNext) {
      disconnectNext = false;
      event("disconnected");
      later(200, FakeGateway::showDisconnected);
      return;
    }
    if (!right) {
      event("login rejected");
      later(200, () -> showMessage("Login failed", "Invalid username or password."));
      return;
    }
    event("login ok " + mode);
    loginFrame.setVisible(false);
    authenticating(FakeGateway::afterLogin);
  }

  static void showDisconnected() {
    JDialog error = new JDialog(loginFrame, "Error", true);
    JTextArea text = new JTextArea("Connection to server failed:\nServer disconnected, please try again");
    text.setEditable(false);
    error.getContentPane().add(text, BorderLayout.CENTER);
    JButton ok = new JButton("OK");
    ok.addActionListener(e -> {
      error.dispose();
      userField.setText("");
      passwordField.setText("");
      event("disconnected dismissed");
    });
    error.getContentPane().add(ok, BorderLayout.SOUTH);
    error.pack();
    SwingUtilities.invokeLater(() -> error.setVisible(true));
  }

  static void showMessage(String title, String message) {
    JDialog dialog = new JDialog(loginFrame, title, true);
    dialog.getContentPane().add(new JLabel(message), BorderLayout.CENTER);
    JButton ok = new JButton("OK");
    ok.addActionListener(e -> dialog.dispose());
    dialog.getContentPane().add(ok, BorderLayout.SOUTH);
    dialog.pack();
    SwingUtilities.invokeLater(() -> dialog.setVisible(true));
  }

  static void authenticating(Runnable next) {
    JDialog progress = new JDialog((JFrame) null, "Authenticating...", false);
    progress.getContentPane().add(new JLabel("Please wait"));
    progress.pack();
    progress.setVisible(true);
    later(700, () -> {
      progress.dispose();
      next.run();
    });
  }

  static void afterLogin() {
    if (!SECOND_FACTOR.isEmpty()) showSecondFactor();
    else afterSecondFactor();
  }

  // ---- second factor ----

  static void showSecondFactor() {
    JDialog dialog = new JDialog((JFrame) null, "Second Factor Authentication", true);
    String text = SECOND_FACTOR.equals("authenticator")
        ? "Enter the 6-digit code shown in your Authenticator App"
        : "Approve the notification sent to your mobile device";
    dialog.getContentPane().add(new JLabel(text), BorderLayout.NORTH);
    JTextField code = new JTextField(8);
    dialog.getContentPane().add(code, BorderLayout.CENTER);
    JButton ok = new JButton("OK");
    ok.addActionListener(e -> {
      boolean right = codeMatches(code.getText());
      dialog.dispose();
      if (!right) {
        event("factor rejected");
        later(200, () -> showMessage("Login failed", "Authentication failed: the code was not accepted."));
        return;
      }
      event("factor ok");
      authenticating(FakeGateway::afterSecondFactor);
    });
    dialog.getContentPane().add(ok, BorderLayout.SOUTH);
    dialog.pack();
    SwingUtilities.invokeLater(() -> dialog.setVisible(true));
  }

  // The gateway accepts the code of the current step or of either neighbour.
  static boolean codeMatches(String entered) {
    try {
      byte[] key = fromBase32(TOTP_SECRET);
      long step = System.currentTimeMillis() / 1000 / 30;
      for (long candidate = step - 1; candidate <= step + 1; candidate++)
        if (code(key, candidate).equals(entered)) return true;
    } catch (Exception unusable) {
      return false;
    }
    return false;
  }

  static byte[] fromBase32(String text) {
    String alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    String letters = text.replace(" ", "").replace("=", "").toUpperCase(Locale.ROOT);
    byte[] out = new byte[letters.length() * 5 / 8];
    long bits = 0;
    int count = 0;
    int index = 0;
    for (char c : letters.toCharArray()) {
      bits = (bits << 5) | alphabet.indexOf(c);
      count += 5;
      if (count >= 8) {
        out[index++] = (byte) (bits >>> (count - 8));
        count -= 8;
      }
    }
    return out;
  }

  static String code(byte[] key, long step) throws Exception {
    Mac mac = Mac.getInstance("HmacSHA1");
    mac.init(new SecretKeySpec(key, "HmacSHA1"));
    byte[] h = mac.doFinal(ByteBuffer.allocate(8).putLong(step).array());
    int o = h[19] & 15;
    int value = ByteBuffer.wrap(h, o, 4).getInt() & 0x7fffffff;
    return String.format(Locale.ROOT, "%06d", value % 1_000_000);
  }

  // ---- paper notice ----

  static void afterSecondFactor() {
    if (PAPER_NOTICE && mode.equals("paper")) showPaperNotice();
    else showMainWindow();
  }

  static void showPaperNotice() {
    JDialog notice = new JDialog((JFrame) null, "Warning", true);
    JTextArea text = new JTextArea("This is not a brokerage account. This is a paper trading account.\n"
        + "Please confirm that you understand and wish\nto conduct simulated trading before proceeding.");
    text.setEditable(false);
    notice.getContentPane().add(text, BorderLayout.CENTER);
    JButton accept = new JButton("I understand and accept");
    accept.addActionListener(e -> {
      notice.dispose();
      event("notice accepted");
      later(300, FakeGateway::showMainWindow);
    });
    notice.getContentPane().add(accept, BorderLayout.SOUTH);
    notice.pack();
    SwingUtilities.invokeLater(() -> notice.setVisible(true));
  }

  // ---- main window and configuration ----

  static void showMainWindow() {
    mainFrame = new JFrame("IB Gateway - " + mode);
    mainFrame.setDefaultCloseOperation(WindowConstants.EXIT_ON_CLOSE);
    JMenuBar bar = new JMenuBar();
    JMenu file = new JMenu("File");
    exitItem = new JMenuItem("Exit");
    exitItem.addActionListener(e -> {
      event("exit");
      later(200, () -> System.exit(0));
    });
    file.add(exitItem);
    bar.add(file);
    JMenu configure = new JMenu("Configure");
    JMenuItem settings = new JMenuItem("Settings");
    // As a Swing application does: the modal dialog shows from inside the item's action, so
    // whoever pressed "Settings" gets control back only once the dialog has closed.
    settings.addActionListener(e -> showConfiguration());
    configure.add(settings);
    bar.add(configure);
    mainFrame.setJMenuBar(bar);
    mainFrame.getContentPane().add(new JLabel("API server running"));
    mainFrame.setSize(500, 300);
    mainFrame.setVisible(true);
    event("main window");
  }

  static void showConfiguration() {
    if (configuration != null && configuration.isShowing()) return;
    JDialog dialog = new JDialog(mainFrame, "Configuration", true);
    DefaultMutableTreeNode root = new DefaultMutableTreeNode("Configuration");
    DefaultMutableTreeNode lock = new DefaultMutableTreeNode("Lock and Exit");
    lock.add(new DefaultMutableTreeNode("Settings"));
    DefaultMutableTreeNode api = new DefaultMutableTreeNode("API");
    DefaultMutableTreeNode apiSettings = new DefaultMutableTreeNode("Settings");
    api.add(apiSettings);
    api.add(new DefaultMutableTreeNode("Precautions"));
    root.add(lock);
    root.add(api);
    JTree tree = new JTree(root);
    JPanel page = new JPanel(new FlowLayout());
    JCheckBox box = new JCheckBox("Read-Only API", readOnlyApi);
    // The box shows only on the API settings page.
    box.setVisible(false);
    page.add(box);
    tree.addTreeSelectionListener(e -> {
      TreePath path = tree.getSelectionPath();
      box.setVisible(path != null && path.getLastPathComponent() == apiSettings);
      page.revalidate();
    });
    JButton ok = new JButton("OK");
    ok.addActionListener(e -> {
      if (READONLY_STICKS) readOnlyApi = box.isSelected();
      event("readonly saved " + readOnlyApi);
      dialog.dispose();
    });
    JButton cancel = new JButton("Cancel");
    cancel.addActionListener(e -> dialog.dispose());
    JPanel buttons = new JPanel(new FlowLayout());
    buttons.add(ok);
    buttons.add(cancel);
    dialog.getContentPane().add(new JScrollPane(tree), BorderLayout.WEST);
    dialog.getContentPane().add(page, BorderLayout.CENTER);
    dialog.getContentPane().add(buttons, BorderLayout.SOUTH);
    dialog.setSize(600, 400);
    configuration = dialog;
    event("configuration opened");
    dialog.setVisible(true);
  }

  // ---- what a user does, on request of the test ----

  static void userActions() {
    try (DirectoryStream<Path> requests = Files.newDirectoryStream(Paths.get(ACTIONS))) {
      for (Path request : requests) {
        String name = request.getFileName().toString();
        Files.deleteIfExists(request);
        if (name.equals("untick-readonly")) untickReadOnly(false);
        if (name.equals("untick-readonly-ok")) untickReadOnly(true);
        if (name.equals("exit")) exitItem.doClick();
        // The window's close box, as the window manager delivers it.
        if (name.equals("close")) mainFrame.dispatchEvent(new java.awt.event.WindowEvent(mainFrame, java.awt.event.WindowEvent.WINDOW_CLOSING));
      }
    } catch (IOException | RuntimeException ignored) {
      // The next tick tries again.
    }
  }

  // Opens the settings, goes to API > Settings and unticks the box; then leaves the window open,
  // or presses OK as a user who is done would.
  static void untickReadOnly(boolean confirm) {
    SwingUtilities.invokeLater(FakeGateway::showConfiguration);
    later(400, () -> {
      JTree tree = find(configuration, JTree.class);
      DefaultMutableTreeNode root = (DefaultMutableTreeNode) tree.getModel().getRoot();
      DefaultMutableTreeNode api = (DefaultMutableTreeNode) root.getChildAt(1);
      tree.setSelectionPath(new TreePath(new Object[] {root, api, api.getChildAt(0)}));
      later(200, () -> {
        for (AbstractButton button : all(configuration, AbstractButton.class))
          if ("Read-Only API".equals(button.getText()) && button.isSelected()) button.doClick();
        event("user unticked");
        if (!confirm) return;
        for (AbstractButton button : all(configuration, AbstractButton.class))
          if ("OK".equals(button.getText())) {
            button.doClick();
            break;
          }
        event("user pressed ok");
      });
    });
  }

  static <T> T find(java.awt.Container root, Class<T> kind) {
    java.util.List<T> found = all(root, kind);
    return found.isEmpty() ? null : found.get(0);
  }

  static <T> java.util.List<T> all(java.awt.Container root, Class<T> kind) {
    java.util.List<T> found = new java.util.ArrayList<>();
    for (java.awt.Component child : root.getComponents()) {
      if (kind.isInstance(child)) found.add(kind.cast(child));
      if (child instanceof java.awt.Container) found.addAll(all((java.awt.Container) child, kind));
    }
    return found;
  }
}
