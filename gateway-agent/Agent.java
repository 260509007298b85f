package com.ventorel.gateway;

import java.awt.AWTEvent;
import java.awt.Component;
import java.awt.Container;
import java.awt.Dialog;
import java.awt.Frame;
import java.awt.Toolkit;
import java.awt.Window;
import java.awt.event.ActionEvent;
import java.awt.event.ComponentEvent;
import java.awt.event.ItemEvent;
import java.awt.event.WindowEvent;
import java.io.ByteArrayOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.instrument.Instrumentation;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.Channels;
import java.nio.channels.SeekableByteChannel;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.LinkOption;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Base64;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.WeakHashMap;
import java.util.concurrent.Executors;
import java.util.concurrent.FutureTask;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;
import javax.swing.AbstractButton;
import javax.swing.JLabel;
import javax.swing.JMenu;
import javax.swing.JMenuItem;
import javax.swing.JPasswordField;
import javax.swing.JTextField;
import javax.swing.JTree;
import javax.swing.SwingUtilities;
import javax.swing.text.BadLocationException;
import javax.swing.text.JTextComponent;
import javax.swing.tree.TreeModel;
import javax.swing.tree.TreePath;
import jdk.net.ExtendedSocketOptions;

/**
 * Runs inside IB Gateway's Java process: answers the desktop's control requests on a Unix-domain
 * socket inside the managed gateway's private directory, to its own user only, and drives the
 * gateway's own Swing windows (login, second factor, paper notice, API settings) the way a user
 * would. One class with static members only, so the archive holds one class file; it
 * uses no class of the gateway itself, only what the windows show.
 */
public final class Agent {
  private Agent() {}

  static final String LOGIN_CONNECTION_FAILED = "login_connection_failed";
  static final String PAPER_NOTICE_REQUIRES_CONFIRMATION = "paper_notice_requires_confirmation";
  static final String AUTHENTICATION_FAILED = "authentication_failed";
  static final String SECOND_FACTOR_REQUIRED = "second_factor_required";
  static final String LOGIN_REQUIRED = "login_required";
  static final String AUTHENTICATION_PENDING = "authentication_pending";
  static final String USER_ACTION_REQUIRED = "user_action_required";
  static final String READONLY_VERIFIED = "readonly_verified";
  static final String CONFIGURATION_REQUIRED = "configuration_required";

  static final int TOKEN_LENGTH = 64;
  static final int MAX_REQUEST_BYTES = 32768;
  // The desktop writes its whole request as soon as it is connected; a peer that has not, within
  // this time, only holds a slot the desktop may be waiting for.
  static final int REQUEST_TIME_LIMIT_MS = 500;
  static final int BACKLOG = 8;
  // Requests read at once, each on its own thread: a client that sends nothing holds only its
  // own slot, for at most the request time limit.
  static final int MAX_CONNECTIONS = 8;
  static final long COMMAND_WAIT_MS = 4000;
  static final long QUIT_WINDOW_MS = 30000;

  static final List<String> QUIT_ITEMS = List.of("Exit", "Exit Gateway", "Log Out", "Quit", "退出", "注销");
  // Only these reach the process-wide listener as action events; the others are hooked one by one.
  static final List<String> LISTENED_QUIT_ITEMS = List.of("Exit", "Exit Gateway", "Log Out");
  static final List<String> LOGIN_FAILURES = List.of("invalid username or password",
      "specified user is a paper trading user", "authentication failed", "login failed", "too many failed");
  static final List<String> PAPER_NOTICE = List.of("this is not a brokerage account.", "paper",
      "please confirm that you understand and wish", "to conduct simulated trading before proceeding.");
  static final String SERVER_DISCONNECTED = "Connection to server failed: Server disconnected, please try again";
  static final String BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  static final Pattern WHITE_SPACE_RUN = Pattern.compile("(?U)\\s+");

  static String token;
  static Path endpoint;
  static boolean loginSubmitted;
  static boolean factorSubmitted;
  static boolean readonlyVerified;
  static boolean verifying;
  static long configAfter;
  static volatile long quitRequestedAt;
  static Window savedConfiguration;
  static final Set<JMenuItem> exitListeners = Collections.newSetFromMap(new WeakHashMap<>());
  static final Set<AbstractButton> watchedBoxes = Collections.newSetFromMap(new WeakHashMap<>());
  static final SecureRandom RANDOM = new SecureRandom();

  public static void premain(String arguments, Instrumentation instrumentation) {
    String givenToken = System.getenv("VRL_GATEWAY_TOKEN");
    String givenEndpoint = System.getenv("VRL_GATEWAY_ENDPOINT");
    if (givenToken == null || givenToken.length() != TOKEN_LENGTH || givenEndpoint == null) return;
    String settings = System.getenv("VRL_GATEWAY_SETTINGS");
    try {
      Path endpointPath = Paths.get(givenEndpoint);
      if (settings == null || !Paths.get(settings).isAbsolute()) return;
      token = givenToken;
      endpoint = endpointPath;
    } catch (InvalidPathException malformed) {
      return;
    }
    System.setProperty("jtsConfigDir", settings);
    Locale.setDefault(Locale.US);
    Toolkit.getDefaultToolkit().addAWTEventListener(Agent::onEvent,
        AWTEvent.WINDOW_EVENT_MASK | AWTEvent.ACTION_EVENT_MASK | AWTEvent.COMPONENT_EVENT_MASK);
    Runtime.getRuntime().addShutdownHook(new Thread(Agent::writeExit, "vrl-gateway-exit"));
    Thread control = new Thread(Agent::serve, "vrl-gateway-control");
    control.setDaemon(true);
    control.start();
  }

  // ---- quit requests ----

  static void onEvent(AWTEvent event) {
    if (event.getSource() instanceof Window && title((Window) event.getSource()).contains("Configuration"))
      onConfigurationWindow((Window) event.getSource(), event.getID());
    if (event.getID() == WindowEvent.WINDOW_CLOSING && event.getSource() instanceof Frame
        && title((Frame) event.getSource()).contains("Gateway")) {
      quitRequested();
    } else if (event instanceof ActionEvent && event.getSource() instanceof JMenuItem
        && LISTENED_QUIT_ITEMS.contains(((JMenuItem) event.getSource()).getText())) {
      quitRequested();
    }
  }

  static void quitRequested() {
    quitRequestedAt = System.currentTimeMillis();
  }

  // The supervisor tells a user's quit from a crash by this file.
  static void writeExit() {
    try {
      replaceFile(Paths.get(endpoint.toString() + ".exit"), exitReason(System.currentTimeMillis(), quitRequestedAt));
    } catch (IOException | RuntimeException ignored) {
      // Nothing is left to tell at exit.
    }
  }

  // An exit within 30 seconds of a quit request is the user's; any other (no request at all
  // included) is not.
  static String exitReason(long now, long quitAt) {
    return now - quitAt < QUIT_WINDOW_MS ? "user_quit" : "unexpected_exit";
  }

  // The reader must never see half a file: write beside it, then rename over it. The file beside
  // it is new, under a random name, and never a link, so nothing planted there is written through.
  static void replaceFile(Path target, String text) throws IOException {
    Path temporary = target.resolveSibling(
        "." + target.getFileName() + "." + Long.toUnsignedString(RANDOM.nextLong()) + ".tmp");
    try {
      try (SeekableByteChannel out = Files.newByteChannel(temporary,
          Set.of(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS),
          PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")))) {
        ByteBuffer bytes = ByteBuffer.wrap(text.getBytes(StandardCharsets.UTF_8));
        while (bytes.hasRemaining()) out.write(bytes);
      }
      Files.move(temporary, target, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    } catch (IOException | RuntimeException failed) {
      Files.deleteIfExists(temporary);
      throw failed;
    }
  }

  // ---- control server ----

  // The socket lies beside the endpoint file, in a directory only this user can enter, so no
  // other user can reach the agent or stand in for it.
  static Path socketPath() {
    return Paths.get(endpoint.toString() + ".sock");
  }

  static void serve() {
    ServerSocketChannel server;
    UserPrincipal self;
    try {
      Path socket = socketPath();
      // One left by an earlier gateway would refuse the bind.
      Files.deleteIfExists(socket);
      server = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
      server.bind(UnixDomainSocketAddress.of(socket), BACKLOG);
      // The socket was made by this process, so its owner is the user this process runs as.
      self = Files.getOwner(socket, LinkOption.NOFOLLOW_LINKS);
      replaceFile(endpoint, Long.toString(ProcessHandle.current().pid()));
    } catch (IOException | RuntimeException failed) {
      return;
    }
    Semaphore slots = new Semaphore(MAX_CONNECTIONS);
    ScheduledExecutorService deadlines = Executors.newSingleThreadScheduledExecutor(task -> {
      Thread thread = new Thread(task, "vrl-gateway-deadline");
      thread.setDaemon(true);
      return thread;
    });
    while (server.isOpen()) {
      // A slot first, then the next connection: while every slot is taken, a client waits in
      // the socket's queue in the order it came, and takes the first slot that a silent peer's
      // time limit frees, ahead of that peer's next connection; turning it away would let a few
      // renewed silent connections shut the desktop out.
      slots.acquireUninterruptibly();
      SocketChannel connection;
      try {
        connection = server.accept();
      } catch (IOException | RuntimeException failed) {
        slots.release();
        continue;
      }
      if (!sameUser(connection, self)) {
        closeQuietly(connection);
        slots.release();
        continue;
      }
      Thread request = new Thread(() -> {
        try {
          serveOne(connection, deadlines);
        } finally {
          slots.release();
        }
      }, "vrl-gateway-request");
      request.setDaemon(true);
      request.start();
    }
  }

  // Whoever the kernel says connected must be this process's own user; the private directory
  // around the socket is not the only guard. Not knowing is a refusal.
  static boolean sameUser(SocketChannel connection, UserPrincipal self) {
    try {
      return self.equals(connection.getOption(ExtendedSocketOptions.SO_PEERCRED).user());
    } catch (IOException | RuntimeException | LinkageError unknown) {
      return false;
    }
  }

  // A channel has no read time-out of its own: the request is cut off by closing it. The limit
  // is for the whole request, so a peer that trickles bytes cannot stretch it.
  static void serveOne(SocketChannel connection, ScheduledExecutorService deadlines) {
    ScheduledFuture<?> deadline =
        deadlines.schedule(() -> closeQuietly(connection), REQUEST_TIME_LIMIT_MS, TimeUnit.MILLISECONDS);
    try (connection) {
      String line = boundedLine(Channels.newInputStream(connection));
      deadline.cancel(false);
      answer(line, Channels.newOutputStream(connection));
    } catch (IOException | RuntimeException failed) {
      // This connection only; the others are served as usual.
    } finally {
      deadline.cancel(false);
    }
  }

  static void closeQuietly(SocketChannel connection) {
    try {
      connection.close();
    } catch (IOException ignored) {
      // Closed either way.
    }
  }

  static void answer(String line, OutputStream out) throws IOException {
    String[] fields = line.split("\t", -1);
    if (fields.length < 2) return;
    if (!MessageDigest.isEqual(fields[0].getBytes(StandardCharsets.UTF_8), token.getBytes(StandardCharsets.UTF_8))) return;
    if (fields[1].equals("STOP")) {
      out.write("stopping\n".getBytes(StandardCharsets.UTF_8));
      out.flush();
      quitRequested();
      Thread stop = new Thread(() -> System.exit(0), "vrl-gateway-stop");
      stop.start();
      return;
    }
    FutureTask<String> task = new FutureTask<>(() -> command(fields));
    SwingUtilities.invokeLater(task);
    String reply;
    try {
      reply = task.get(COMMAND_WAIT_MS, TimeUnit.MILLISECONDS);
    } catch (Exception slowOrFailed) {
      // The handler may still run later on the event thread; its result is dropped.
      reply = "busy";
    }
    out.write((reply + "\n").getBytes(StandardCharsets.UTF_8));
    out.flush();
  }

  static String boundedLine(InputStream in) throws IOException {
    ByteArrayOutputStream line = new ByteArrayOutputStream();
    for (int count = 0; count < MAX_REQUEST_BYTES; count++) {
      int next = in.read();
      if (next < 0) throw new EOFException("control request ended early");
      if (next == '\n') return new String(line.toByteArray(), StandardCharsets.UTF_8);
      line.write(next);
    }
    throw new IOException("oversized control request");
  }

  // ---- commands, on the event dispatch thread ----

  static String command(String[] fields) throws Exception {
    String state = state();
    int arguments = fields.length - 2;
    switch (fields[1]) {
      case "STATE":
        return state;
      case "RETRY_NETWORK_LOGIN":
        return state.equals(LOGIN_CONNECTION_FAILED) ? retryNetworkLogin(state) : state;
      case "ACCEPT_PAPER_NOTICE":
        return arguments == 1 && fields[2].equals("paper") ? acceptPaperNotice(state) : state;
      case "LOGIN":
        return arguments == 3 && state.equals(LOGIN_REQUIRED) ? login(fields[2], fields[3], fields[4]) : state;
      case "TOTP":
        return arguments == 1 && state.equals(SECOND_FACTOR_REQUIRED) ? secondFactor(fields[2]) : state;
      case "CONFIGURE":
        return state.equals(LOGIN_REQUIRED) || state.equals(AUTHENTICATION_FAILED) ? state : configure();
      default:
        return state;
    }
  }

  // Every press waits until the command that decided it has returned its answer. A press can
  // open a modal window, and a press that opens one returns only when the window closes: made
  // inside the command, it would hold the control server's request for as long as the window
  // shows. Queued here, it runs on the event thread right after the command and before any
  // later one; while the window it opened shows, the window's own event loop runs the later
  // commands.
  static void press(AbstractButton button) {
    SwingUtilities.invokeLater(button::doClick);
  }

  static String retryNetworkLogin(String state) {
    Window failure = networkLoginFailure();
    if (failure == null) return state;
    press(button(failure, "OK"));
    loginSubmitted = false;
    factorSubmitted = false;
    return LOGIN_REQUIRED;
  }

  static String acceptPaperNotice(String state) {
    Window notice = paperNotice();
    if (notice == null) return state;
    press(button(notice, "I understand and accept"));
    return AUTHENTICATION_PENDING;
  }

  static String login(String mode, String encodedUser, String encodedPassword) throws CharacterCodingException {
    Window window = loginWindow();
    if (window == null || loginSubmitted) return AUTHENTICATION_PENDING;
    String modeLabel = mode.equals("paper") ? "Paper Trading" : mode.equals("live") ? "Live Trading" : "";
    AbstractButton modeButton = button(window, modeLabel);
    if (modeButton == null) return "unsupported_login";
    if (!modeButton.isSelected()) {
      press(modeButton);
      return "mode_selected";
    }
    List<JPasswordField> passwords = fields(window, JPasswordField.class);
    List<JTextField> texts = new ArrayList<>();
    for (JTextField field : fields(window, JTextField.class))
      if (field.isEditable() && !(field instanceof JPasswordField)) texts.add(field);
    AbstractButton submit = loginButton(window);
    AbstractButton moreOptions = button(window, "More Options");
    if (texts.size() > 1 && moreOptions != null) {
      press(moreOptions);
      return LOGIN_REQUIRED;
    }
    if (texts.size() != 1 || passwords.size() != 1 || submit == null) return "unsupported_login";
    // Both values are decoded before either field is touched, so a bad one fills nothing.
    String user = decodeText(encodedUser);
    String password = decodeText(encodedPassword);
    texts.get(0).setText(user);
    passwords.get(0).setText(password);
    loginSubmitted = true;
    press(submit);
    return AUTHENTICATION_PENDING;
  }

  static String secondFactor(String encodedSecret) {
    Window window = window("Second Factor");
    if (window == null || factorSubmitted) return AUTHENTICATION_PENDING;
    // Another method (a phone notification, a card) is for the user to answer.
    if (!visibleText(window).toLowerCase(Locale.ROOT).contains("authenticator app")) return SECOND_FACTOR_REQUIRED;
    List<JTextField> inputs = fields(window, JTextField.class);
    AbstractButton ok = button(window, "OK");
    if (inputs.size() != 1 || ok == null) return SECOND_FACTOR_REQUIRED;
    String code;
    try {
      code = totp(decodeText(encodedSecret), System.currentTimeMillis() / 1000);
    } catch (CharacterCodingException | GeneralSecurityException | RuntimeException unusable) {
      return "invalid_authenticator_secret";
    }
    inputs.get(0).setText(code);
    factorSubmitted = true;
    press(ok);
    return AUTHENTICATION_PENDING;
  }

  // Base64, then strict UTF-8. The decoder's own messages quote the offending character, so a
  // fixed text replaces them: no part of a credential may reach an exception.
  static String decodeText(String encoded) throws CharacterCodingException {
    byte[] bytes;
    try {
      bytes = Base64.getDecoder().decode(encoded);
    } catch (IllegalArgumentException malformed) {
      throw new IllegalArgumentException("invalid base64 argument");
    }
    return StandardCharsets.UTF_8.newDecoder().decode(ByteBuffer.wrap(bytes)).toString();
  }

  // ---- state ----

  // The order of the rules matters: an error or notice can show on top of the login window, and
  // the configuration window is modal but is this agent's own business.
  static String state() {
    if (networkLoginFailure() != null) return LOGIN_CONNECTION_FAILED;
    if (paperNotice() != null) return PAPER_NOTICE_REQUIRES_CONFIRMATION;
    hookQuitItems();
    for (Window window : showingWindows()) {
      String text = visibleText(window).toLowerCase(Locale.ROOT);
      for (String failure : LOGIN_FAILURES)
        if (text.contains(failure)) return AUTHENTICATION_FAILED;
    }
    if (window("Second Factor") != null) return SECOND_FACTOR_REQUIRED;
    if (loginWindow() != null) return loginSubmitted ? AUTHENTICATION_PENDING : LOGIN_REQUIRED;
    if (window("Authenticating") != null || window("Requesting startup") != null) return AUTHENTICATION_PENDING;
    for (Window window : showingWindows())
      if (window instanceof Dialog && ((Dialog) window).isModal() && !title(window).contains("Configuration"))
        return USER_ACTION_REQUIRED;
    if (readonlyVerified) {
      // A user may untick the box after the agent has verified it.
      Window configuration = window("Configuration");
      AbstractButton box = configuration == null ? null : button(configuration, "Read-Only API");
      if (box != null && !box.isSelected()) readonlyVerified = false;
    }
    return readonlyVerified ? READONLY_VERIFIED : CONFIGURATION_REQUIRED;
  }

  // Swing menu items do not pass their actions through the event queue, so each quit item gets a
  // listener of its own, shown or not.
  static void hookQuitItems() {
    for (Window window : Window.getWindows()) {
      for (Component component : components(window)) {
        if (!(component instanceof JMenuItem)) continue;
        JMenuItem item = (JMenuItem) component;
        if (!QUIT_ITEMS.contains(item.getText()) || exitListeners.contains(item)) continue;
        item.addActionListener(event -> quitRequested());
        exitListeners.add(item);
      }
    }
  }

  // ---- watching the Read-Only API setting ----

  // A user may untick the box and press OK between two requests, so the verified state cannot
  // wait for the next look: any change of the box clears it at once, and so does a configuration
  // window that closes with the box unticked. The supervisor then sets and reads it back again.
  static void onConfigurationWindow(Window window, int id) {
    switch (id) {
      case WindowEvent.WINDOW_OPENED:
      case WindowEvent.WINDOW_ACTIVATED:
      case ComponentEvent.COMPONENT_SHOWN:
        watchReadOnlyBox(window);
        break;
      case WindowEvent.WINDOW_CLOSING:
      case WindowEvent.WINDOW_CLOSED:
      case WindowEvent.WINDOW_DEACTIVATED:
      case ComponentEvent.COMPONENT_HIDDEN:
        watchReadOnlyBox(window);
        AbstractButton box = readOnlyBox(window);
        if (box != null && !box.isSelected()) readonlyVerified = false;
        break;
      default:
        break;
    }
  }

  // The box may be built before its settings page shows, so it is looked for shown or not.
  static AbstractButton readOnlyBox(Window window) {
    for (Component component : components(window))
      if (component instanceof AbstractButton && "Read-Only API".equals(((AbstractButton) component).getText()))
        return (AbstractButton) component;
    return null;
  }

  static void watchReadOnlyBox(Window window) {
    AbstractButton box = readOnlyBox(window);
    if (box == null || watchedBoxes.contains(box)) return;
    box.addItemListener(event -> {
      if (event.getStateChange() == ItemEvent.SELECTED || event.getStateChange() == ItemEvent.DESELECTED)
        readonlyVerified = false;
    });
    watchedBoxes.add(box);
  }

  // ---- configure cycle ----

  static String configure() {
    long now = System.currentTimeMillis();
    if (savedConfiguration != null) {
      if (savedConfiguration.isShowing()) return "configuring";
      savedConfiguration = null;
    }
    if (now < configAfter) return "configuring";
    Window configuration = window("Configuration");
    if (configuration == null) return openConfiguration(now);
    List<JTree> trees = fields(configuration, JTree.class);
    if (trees.isEmpty()) return "unsupported_configuration";
    JTree tree = trees.get(0);
    TreeModel model = tree.getModel();
    Object root = model == null ? null : model.getRoot();
    TreePath settings = root == null ? null : treePath(model, new TreePath(root), "API", "Settings");
    if (settings == null) return "unsupported_configuration";
    if (!settings.equals(tree.getSelectionPath())) {
      tree.setSelectionPath(settings);
      tree.scrollPathToVisible(settings);
      configAfter = now + 500;
      return "configuring";
    }
    AbstractButton box = button(configuration, "Read-Only API");
    AbstractButton ok = button(configuration, "OK");
    if (box == null || ok == null) return "unsupported_configuration";
    watchReadOnlyBox(configuration);
    if (verifying) {
      readonlyVerified = box.isSelected();
      verifying = false;
      press(ok);
      configAfter = now + 1500;
      return readonlyVerified ? READONLY_VERIFIED : "readonly_verification_failed";
    }
    if (!box.isSelected()) press(box);
    savedConfiguration = configuration;
    press(ok);
    verifying = true;
    configAfter = now + 1500;
    return "configuring";
  }

  // "Settings" may show already, or only once the "Configure" menu is open.
  static String openConfiguration(long now) {
    for (Window window : showingWindows())
      if (window instanceof Dialog && ((Dialog) window).isModal()) return USER_ACTION_REQUIRED;
    for (Window window : showingWindows()) {
      AbstractButton settings = button(window, "Settings");
      if (settings != null) {
        press(settings);
        configAfter = now + 800;
        return "configuring";
      }
      AbstractButton configure = button(window, "Configure");
      if (configure != null) {
        press(configure);
        configAfter = now + 500;
        return "configuring";
      }
    }
    return CONFIGURATION_REQUIRED;
  }

  static TreePath treePath(TreeModel model, TreePath path, String parent, String child) {
    Object node = path.getLastPathComponent();
    TreePath parentPath = path.getParentPath();
    if (parentPath != null && String.valueOf(node).equals(child)
        && String.valueOf(parentPath.getLastPathComponent()).equals(parent)) return path;
    for (int i = 0; i < model.getChildCount(node); i++) {
      TreePath found = treePath(model, path.pathByAddingChild(model.getChild(node, i)), parent, child);
      if (found != null) return found;
    }
    return null;
  }

  // ---- window searches ----

  static List<Window> showingWindows() {
    List<Window> showing = new ArrayList<>();
    for (Window window : Window.getWindows())
      if (window.isShowing()) showing.add(window);
    return showing;
  }

  static String title(Window window) {
    String title = window instanceof Frame ? ((Frame) window).getTitle()
        : window instanceof Dialog ? ((Dialog) window).getTitle() : "";
    return title == null ? "" : title;
  }

  static Window window(String titlePart) {
    for (Window window : showingWindows())
      if (title(window).contains(titlePart)) return window;
    return null;
  }

  static List<Component> components(Component root) {
    List<Component> found = new ArrayList<>();
    collect(root, found);
    return found;
  }

  static void collect(Component component, List<Component> found) {
    found.add(component);
    if (component instanceof Container)
      for (Component child : ((Container) component).getComponents()) collect(child, found);
    // The items of a closed menu live in its pop-up, outside the component tree.
    if (component instanceof JMenu) collect(((JMenu) component).getPopupMenu(), found);
  }

  static <T> List<T> fields(Component root, Class<T> kind) {
    List<T> found = new ArrayList<>();
    for (Component component : components(root))
      if (kind.isInstance(component) && component.isShowing()) found.add(kind.cast(component));
    return found;
  }

  static AbstractButton button(Component root, String label) {
    if (label.isEmpty()) return null;
    for (AbstractButton button : fields(root, AbstractButton.class))
      if (label.equals(button.getText())) return button;
    return null;
  }

  static String visibleText(Window window) {
    StringBuilder text = new StringBuilder(title(window));
    for (Component component : components(window)) {
      if (!component.isShowing()) continue;
      if (component instanceof JLabel) {
        String label = ((JLabel) component).getText();
        text.append(' ').append(label == null ? "" : label);
      } else if (component instanceof JTextComponent && !(component instanceof JTextField)) {
        javax.swing.text.Document document = ((JTextComponent) component).getDocument();
        try {
          text.append(' ').append(document.getText(0, document.getLength()));
        } catch (BadLocationException unreadable) {
          // An empty document reads as nothing.
        }
      }
    }
    return text.toString();
  }

  static AbstractButton loginButton(Component root) {
    AbstractButton paper = button(root, "Paper Log In");
    return paper != null ? paper : button(root, "Log In");
  }

  static Window loginWindow() {
    for (Window window : showingWindows())
      if (!fields(window, JPasswordField.class).isEmpty() && loginButton(window) != null) return window;
    return null;
  }

  static Window paperNotice() {
    for (Window window : showingWindows())
      if (isPaperNoticeText(visibleText(window)) && button(window, "I understand and accept") != null) return window;
    return null;
  }

  static boolean isPaperNoticeText(String text) {
    String normal = WHITE_SPACE_RUN.matcher(text.toLowerCase(Locale.ROOT)).replaceAll(" ");
    for (String part : PAPER_NOTICE)
      if (!normal.contains(part)) return false;
    return true;
  }

  static Window networkLoginFailure() {
    for (Window window : showingWindows())
      if (isNetworkLoginFailure(visibleText(window)) && button(window, "OK") != null) return window;
    return null;
  }

  static boolean isNetworkLoginFailure(String text) {
    return WHITE_SPACE_RUN.matcher(text).replaceAll(" ").contains(SERVER_DISCONNECTED);
  }

  // ---- authenticator code ----

  // RFC 6238 with HMAC-SHA1: 30-second steps from the epoch, six digits.
  static String totp(String secret, long unixSeconds) throws GeneralSecurityException {
    byte[] key = base32(secret);
    Mac mac = Mac.getInstance("HmacSHA1");
    mac.init(new SecretKeySpec(key, "HmacSHA1"));
    byte[] hash = mac.doFinal(ByteBuffer.allocate(8).putLong(unixSeconds / 30).array());
    int offset = hash[hash.length - 1] & 0x0f;
    int number = ((hash[offset] & 0x7f) << 24) | ((hash[offset + 1] & 0xff) << 16)
        | ((hash[offset + 2] & 0xff) << 8) | (hash[offset + 3] & 0xff);
    return String.format(Locale.ROOT, "%06d", number % 1000000);
  }

  // Authenticator apps show secrets in groups, in either case, sometimes padded.
  static byte[] base32(String secret) {
    StringBuilder clean = new StringBuilder();
    secret.codePoints()
        .filter(c -> !Character.isWhitespace(c) && !Character.isSpaceChar(c) && c != '=')
        .forEach(clean::appendCodePoint);
    String letters = clean.toString().toUpperCase(Locale.ROOT);
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    int buffer = 0;
    int bits = 0;
    for (int i = 0; i < letters.length(); i++) {
      int value = BASE32.indexOf(letters.charAt(i));
      if (value < 0) throw new IllegalArgumentException("invalid base32");
      buffer = ((buffer << 5) | value) & 0xffff;
      bits += 5;
      if (bits >= 8) {
        bytes.write((buffer >> (bits - 8)) & 0xff);
        bits -= 8;
      }
    }
    if (bytes.size() < 10) throw new IllegalArgumentException("invalid secret");
    return bytes.toByteArray();
  }
}
