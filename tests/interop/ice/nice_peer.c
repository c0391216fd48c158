/* An independent ICE peer for interop tests, on the libnice agent and a GLib main loop.
 *
 * usage: ice_nice_peer <controlling 0|1> <local-ip> <remote-ufrag> <remote-pwd> <candidate>...
 *
 * Gathers host candidates on <local-ip>, prints "LOCAL <ufrag> <pwd>" and one "CAND <line>" per
 * local candidate, then "GATHERED"; takes the remote credentials and candidates from the
 * command line; prints "STATE <n>", "SELECTED <local> <remote>" and "RECV <text>" as they
 * happen, and echoes every datagram back prefixed with "echo:". Ends after 120 seconds. */
#include <nice/agent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* File-scope state, because the libnice and GLib callbacks here are registered with NULL user
   data. main fills it before the loop runs; the remote pointers refer into argv, which outlives
   the loop. */
static GMainLoop* loop;
static int remote_count;
static char** remote_lines;
static const char* remote_ufrag;
static const char* remote_pwd;

static void print_address(const char* tag, const NiceAddress* a) {
  gchar text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(a, text);
  printf("%s %s:%u", tag, text, nice_address_get_port(a));
}

/* Runs from the main loop once the host candidates are known. It prints and flushes the local
   description first, then applies the remote one from the command line, so connectivity checks
   start with both sides in place. */
static void on_gathering_done(NiceAgent* agent, guint stream, gpointer data) {
  (void)data;
  gchar* ufrag = NULL;
  gchar* pwd = NULL;
  nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);
  printf("LOCAL %s %s\n", ufrag, pwd);
  g_free(ufrag);
  g_free(pwd);
  /* The caller owns both the list and its candidates, hence the full free below. Component 1 is
     the single component of the stream. */
  GSList* locals = nice_agent_get_local_candidates(agent, stream, 1);
  for (GSList* i = locals; i != NULL; i = i->next) {
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, (NiceCandidate*)i->data);
    printf("CAND %s\n", sdp);
    g_free(sdp);
  }
  g_slist_free_full(locals, (GDestroyNotify)nice_candidate_free);
  printf("GATHERED\n");
  fflush(stdout);

  nice_agent_set_remote_credentials(agent, stream, remote_ufrag, remote_pwd);
  GSList* remotes = NULL;
  for (int i = 0; i < remote_count; ++i) {
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent, stream, remote_lines[i]);
    /* A line that does not parse is reported and skipped, so the remaining candidates are still
       used. */
    if (c == NULL) {
      printf("BADCAND %s\n", remote_lines[i]);
      continue;
    }
    remotes = g_slist_append(remotes, c);
  }
  /* Prints the number of candidates the agent took, negative on error. The agent keeps its own
     copies, so the parsed list is freed here. */
  printf("REMOTES %d\n", nice_agent_set_remote_candidates(agent, stream, 1, remotes));
  fflush(stdout);
  g_slist_free_full(remotes, (GDestroyNotify)nice_candidate_free);
}

static void on_state(NiceAgent* agent, guint stream, guint component, guint state, gpointer data) {
  (void)agent, (void)stream, (void)component, (void)data;
  printf("STATE %u\n", state);
  fflush(stdout);
}

static void on_selected(NiceAgent* agent, guint stream, guint component, NiceCandidate* local,
                        NiceCandidate* remote, gpointer data) {
  (void)agent, (void)stream, (void)component, (void)data;
  print_address("SELECTED", &local->addr);
  print_address("", &remote->addr);
  printf("\n");
  fflush(stdout);
}

static void on_recv(NiceAgent* agent, guint stream, guint component, guint len, gchar* buf,
                    gpointer data) {
  (void)data;
  /* The payload is not NUL-terminated, so the precision bounds the read. */
  printf("RECV %.*s\n", (int)len, buf);
  fflush(stdout);
  gchar reply[2048];
  /* The prefix takes 5 of the 2048 bytes: a datagram of up to 2043 bytes is echoed, a longer one
     is only printed. */
  if (len > sizeof reply - 5) return;
  memcpy(reply, "echo:", 5);
  memcpy(reply + 5, buf, len);
  nice_agent_send(agent, stream, component, len + 5, reply);
}

static gboolean on_timeout(gpointer data) {
  (void)data;
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s controlling local-ip ufrag pwd candidate...\n", argv[0]);
    return 2;
  }
  /* Must come before any output: stdout on a pipe would otherwise be fully buffered, and a reader
     would wait for lines already printed. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  remote_ufrag = argv[3];
  remote_pwd = argv[4];
  /* The candidates start at argv[5]: with argc 7 there are two, with argc 5 none. */
  remote_count = argc - 5;
  remote_lines = argv + 5;
  loop = g_main_loop_new(NULL, FALSE);
  NiceAgent* agent = nice_agent_new_full(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245,
                                         NICE_AGENT_OPTION_REGULAR_NOMINATION);
  g_object_set(agent, "controlling-mode", atoi(argv[1]) != 0, "ice-tcp", FALSE, NULL);
  NiceAddress local;
  nice_address_init(&local);
  if (!nice_address_set_from_string(&local, argv[2])) return 2;
  /* Limits gathering to this address; with no address added, libnice would use the machine's
     interfaces. */
  nice_agent_add_local_address(agent, &local);
  /* The handlers are connected before gathering starts, so no signal is missed. */
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), NULL);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state), NULL);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(on_selected), NULL);
  guint stream = nice_agent_add_stream(agent, 1);
  /* Also needed for ICE itself: attaching the component to the loop's context is what makes its
     sockets get read, STUN checks included. */
  nice_agent_attach_recv(agent, stream, 1, g_main_loop_get_context(loop), on_recv, NULL);
  if (!nice_agent_gather_candidates(agent, stream)) return 3;
  g_timeout_add_seconds(120, on_timeout, NULL);
  g_main_loop_run(loop);
  g_object_unref(agent);
  g_main_loop_unref(loop);
  return 0;
}
