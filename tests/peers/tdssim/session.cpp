/*
 * Drives one client connection. run() performs the handshake (an optional PRELOGIN with TLS
 * negotiation, then LOGIN7 checked by the engine), then reads messages and dispatches them through
 * serve() until a read fails, serve() returns false or the session is marked dead. Batches and
 * RPCs become recorded events and are answered by answer(), which streams a Response's infos,
 * result sets, errors and closing DONE tokens and watches for an attention during delays and
 * between rows. Transaction manager requests are answered with ENVCHANGE tokens built from a
 * per-session counter. The shared logged_in counter holds this session's login only while counted_
 * is set.
 */
#include "session.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "login.h"
#include "params.h"
#include "tokens.h"

namespace qz::tdssim {

namespace {

// Put as the current-command value in the DONE token that ends each result set.
constexpr uint16_t kCurCmdSelect = 0xC1;
// Handshake messages are capped at 64 KiB, whatever max_message_bytes allows later.
constexpr size_t kHandshakeMax = 1 << 16;

// Packs major.minor.build into four bytes, build as a big-endian 16-bit value: "15.0.2000.5" gives
// 15, 0, 7, 208, since 2000 is 7 * 256 + 208. The revision is ignored; parts sscanf cannot read
// stay 0.
void version_bytes(const std::string& v, uint8_t out[4]) {
  unsigned major = 0, minor = 0, build = 0;
  sscanf(v.c_str(), "%u.%u.%u", &major, &minor, &build);
  out[0] = uint8_t(major);
  out[1] = uint8_t(minor);
  out[2] = uint8_t(build >> 8);
  out[3] = uint8_t(build);
}

// Only a is lowercased, so b must already be lowercase.
bool iequals(const std::string& a, const char* b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

Event attention_event() {
  Event e;
  e.kind = EventKind::Attention;
  return e;
}

}  // namespace

Session::Session(SessionContext& ctx, std::shared_ptr<Transport> t, uint64_t id)
    : ctx_(ctx), t_(std::move(t)), id_(id), spid_(uint16_t(50 + id % 30000)) {}

void Session::record(Event e) {
  e.connection = id_;
  e.at = std::chrono::system_clock::now();
  ctx_.recorder.add(std::move(e));
}

// dead_ ends the loop in run() after the current message.
void Session::drop() {
  t_->shutdown();
  dead_ = true;
}

bool Session::send_tokens(const Bytes& b) {
  // A fresh MessageWriter per call, so the bytes form one complete message of their own.
  MessageWriter out(*t_, packet_size_, spid_);
  return out.add(b) && out.finish();
}

void Session::run() {
  try {
    if (handshake()) {
      while (!dead_) {
        Message m;
        if (!read_message(*t_, m, ctx_.max_message_bytes)) break;
        if (!serve(m)) break;
      }
    }
  } catch (const std::exception& e) {
    // Protocol and parse errors end only this connection and are logged, never rethrown into the
    // server.
    fprintf(stderr, "tdssim: connection %llu: %s\n", static_cast<unsigned long long>(id_), e.what());
  }
  // Gives back the login slot taken during the handshake; a refused login has already given its
  // own back and cleared counted_.
  if (counted_) ctx_.logged_in.fetch_sub(1);
}

bool Session::handshake() {
  Message m;
  if (!read_message(*t_, m, kHandshakeMax)) return false;
  const auto& st = ctx_.engine.settings();
  uint8_t version[4];
  version_bytes(st.version, version);
  // A client that skips PRELOGIN keeps NOT_SUP, so its login goes unencrypted.
  uint8_t reply = enc::kNotSup;
  if (m.type == pkt::kPrelogin) {
    Prelogin p = parse_prelogin(m.payload);
    // Without a TLS context the scenario's mode is ignored and treated as Off.
    Encryption mode = ctx_.tls ? ctx_.encryption : Encryption::Off;
    if (mode == Encryption::On) {
      // On mirrors the client: NOT_SUP stays NOT_SUP, OFF stays OFF (encrypt the login only), ON
      // or REQ gets ON.
      reply = p.encryption == enc::kNotSup ? enc::kNotSup : p.encryption == enc::kOff ? enc::kOff : enc::kOn;
    } else if (mode == Encryption::Force) {
      // Force asks a client that cannot encrypt for REQ and answers any other with ON.
      reply = p.encryption == enc::kNotSup ? enc::kReq : enc::kOn;
    } else if (p.encryption == enc::kOn || p.encryption == enc::kReq) {
      reply = enc::kNotSup;  // the client will give up, as against a server without a certificate
    }
    if (!send_tokens(build_prelogin_reply(reply, version))) return false;
    // TLS starts for both OFF and ON replies; after OFF it is stopped again once LOGIN7 has been
    // read.
    if (reply != enc::kNotSup) {
      std::string err;
      if (!t_->start_tls(*ctx_.tls, err)) {
        fprintf(stderr, "tdssim: connection %llu: %s\n", static_cast<unsigned long long>(id_), err.c_str());
        return false;
      }
      tls_used_ = reply == enc::kOff ? "login" : "full";
    }
    if (!read_message(*t_, m, kHandshakeMax)) return false;
  }
  if (m.type != pkt::kLogin7) throw ProtocolError("expected LOGIN7");
  Login7 l = parse_login7(m.payload);
  if (reply == enc::kOff) t_->stop_tls();

  // The slot is taken before the check so concurrent logins see each other; before is the count
  // without this login.
  int before = ctx_.logged_in.fetch_add(1);
  counted_ = true;
  std::optional<ServerMessage> refusal = ctx_.engine.check_login(l, before);
  Event e;
  e.kind = EventKind::Login;
  e.login = LoginRecord{l.user, l.password, l.database, l.app, l.host, l.server, l.library,
                        l.read_only_intent, tls_used_, !refusal, l.packet_size};
  record(std::move(e));

  Writer w;
  if (refusal) {
    // The slot is given back and counted_ cleared so run() does not subtract it twice; the
    // connection ends after the error reply.
    ctx_.logged_in.fetch_sub(1);
    counted_ = false;
    put_message(w, true, *refusal, st.name);
    put_done(w, tok::kDone, done::kError, 0, 0);
    send_tokens(w.bytes());
    return false;
  }
  // An empty requested database falls back to the scenario's default.
  database_ = l.database.empty() ? st.default_database : l.database;
  put_env_database(w, database_, "master");
  put_message(w, false, {5701, 0, 2, "Changed database context to '" + database_ + "'.", "", 1}, st.name);
  put_env_collation(w, Collation{});
  put_env_language(w, "us_english");
  put_message(w, false, {5703, 0, 1, "Changed language setting to us_english.", "", 1}, st.name);
  put_login_ack(w, "Microsoft SQL Server", version);
  if (l.wants_feature_ext) put_feature_ext_ack_end(w);
  uint32_t want = l.packet_size;
  // The client's size is honoured within 512..32767, else 4096: 8000 stays 8000, 0 or 40000 become
  // 4096.
  uint32_t size = want >= 512 && want <= 32767 ? want : 4096;
  put_env_packet_size(w, size, 4096);
  put_done(w, tok::kDone, done::kFinal, 0, 0);
  if (!send_tokens(w.bytes())) return false;
  // Set only after the login reply is sent, so that reply goes out at the earlier size.
  packet_size_ = size;
  return true;
}

bool Session::serve(const Message& m) {
  // Taken once per message, before the engine answers and before any database switch the reply
  // makes.
  SessionView view{spid_, database_, ctx_.start_time()};
  switch (m.type) {
    case pkt::kSqlBatch: {
      Event e;
      e.kind = EventKind::Batch;
      e.text = parse_sql_batch(m.payload);
      auto resp = ctx_.engine.reply_for(e.text, StatementKind::Batch, view);
      // A batch's SET lasts for the session (one inside sp_executesql would end with it).
      std::optional<uint64_t> textsize = Engine::text_size_of(e.text);
      freeze_for(*resp);
      record(std::move(e));
      if (!answer(*resp, false)) return false;
      if (textsize && resp->errors.empty()) textsize_ = *textsize;
      return true;
    }
    case pkt::kRpc: {
      RpcCall call = parse_rpc(m.payload);
      Event e;
      e.kind = EventKind::Rpc;
      e.proc = call.proc;
      // Procedure id 10 or the name sp_executesql marks the call: parameter 0 is the statement, 1
      // the declarations, the rest the values.
      if ((call.proc_id == 10 || iequals(call.proc, "sp_executesql")) && !call.params.empty()) {
        e.text = call.params[0].value.is_string() ? call.params[0].value.get<std::string>() : "";
        if (call.params.size() > 1 && call.params[1].value.is_string())
          e.declared = call.params[1].value.get<std::string>();
        // The min() keeps the start from passing the end when only the statement was sent.
        e.params.assign(call.params.begin() + std::min<size_t>(2, call.params.size()), call.params.end());
        // FreeTDS passes the values by position; name them after their declarations.
        std::vector<std::string> names = declared_names(e.declared);
        // Only unnamed values get a name; values beyond the declarations keep an empty one.
        for (size_t i = 0; i < e.params.size() && i < names.size(); ++i)
          if (e.params[i].name.empty()) e.params[i].name = names[i];
      } else {
        // Any other procedure is matched against the rules by its name.
        e.text = call.proc;
        e.params = std::move(call.params);
      }
      auto resp = ctx_.engine.reply_for(e.text, StatementKind::Rpc, view);
      freeze_for(*resp);
      record(std::move(e));
      return answer(*resp, true);
    }
    case pkt::kAttention: {
      // An attention arriving between requests is simply acknowledged with an attention DONE.
      record(attention_event());
      Writer w;
      put_done(w, tok::kDone, done::kAttention, 0, 0);
      return send_tokens(w.bytes());
    }
    case pkt::kTransaction:
      return transaction(m);
    default:
      throw ProtocolError("unsupported message type " + std::to_string(m.type));
  }
}

// Before the statement is recorded, so that whoever sees it arrive finds the server frozen.
void Session::freeze_for(const Response& r) {
  // Delegates to Freeze::start, which extends a freeze under way and never shortens it.
  if (r.freeze_ms > 0) ctx_.freeze.start(std::chrono::milliseconds(r.freeze_ms));
}

// Waits up to ms for the next message and returns true only for an attention; a timeout returns
// false, and a failed read also sets dead_. With ms 0 it only checks what has already arrived.
bool Session::wait_attention(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!t_->readable(int(std::max<int64_t>(0, left.count())))) return false;
    Message m;
    if (!read_message(*t_, m, ctx_.max_message_bytes)) {
      dead_ = true;
      return false;
    }
    if (m.type == pkt::kAttention) {
      record(attention_event());
      return true;
    }
    // A client may not send a request before the reply to the last one is over.
    throw ProtocolError("request received while a reply was in progress");
  }
}

bool Session::answer(const Response& r, bool rpc) {
  const auto& st = ctx_.engine.settings();
  Writer w;
  // Discards the tokens pending in w and ends the reply with an attention DONE, after the optional
  // acknowledgment delay; bytes already handed to out are still sent before it.
  auto attention_reply = [&](MessageWriter& out) {
    if (r.attention_ack_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.attention_ack_ms));
    w.bytes().clear();
    put_done(w, tok::kDone, done::kAttention, 0, 0);
    return out.add(w.bytes()) && out.finish();
  };
  if (r.delay_ms > 0) {
    if (wait_attention(r.delay_ms)) {
      MessageWriter out(*t_, packet_size_, spid_);
      return attention_reply(out);
    }
    // A closed connection during the delay ends the session; a timeout carries on with the reply.
    if (dead_) return false;
  }
  if (r.drop) {
    drop();
    return false;
  }
  MessageWriter out(*t_, packet_size_, spid_);
  // The database switch comes first, so its ENVCHANGE and message precede every other token of the
  // reply.
  if (!r.use_database.empty()) {
    put_env_database(w, r.use_database, database_);
    put_message(w, false, {5701, 0, 1, "Changed database context to '" + r.use_database + "'.", "", 1}, st.name);
    database_ = r.use_database;
  }
  for (const auto& m : r.infos) put_message(w, false, m, st.name);
  const uint8_t done_tok = rpc ? tok::kDoneInProc : tok::kDone;
  int rows_sent = 0;
  for (size_t i = 0; i < r.results.size(); ++i) {
    const ResultSet& rs = r.results[i];
    put_colmetadata(w, rs.columns);
    uint64_t count = 0;
    for (const auto& cells : rs.rows) {
      // rows_sent counts across all result sets: with drop_after_rows 3 and two sets of two rows,
      // the client gets both rows of the first set and one of the second before the drop; 0 drops
      // before any row. Pending bytes are flushed so the client sees the rows already built.
      if (r.drop_after_rows >= 0 && rows_sent >= r.drop_after_rows) {
        out.add(w.bytes());
        out.flush();
        drop();
        return false;
      }
      bool has_null = std::any_of(cells.begin(), cells.end(), [](const nlohmann::json& c) { return is_null(c); });
      // NBCROW is used when forced, or in Auto for rows holding a NULL.
      bool nbc = rs.format == RowFormat::Nbc || (rs.format == RowFormat::Auto && has_null);
      Writer row;
      std::vector<LargeCell> large;
      try {
        put_row(row, rs.columns, cells, nbc, textsize_, &large);
      } catch (const std::exception& e) {
        // A scenario value that does not fit its column: tell the client rather than
        // sending a corrupt row.
        put_message(w, true, {50000, 16, 1, std::string("tdssim: bad scenario value: ") + e.what(), "", 1}, st.name);
        put_done(w, tok::kDone, done::kError, 0, 0);
        return out.add(w.bytes()) && out.finish();
      }
      // A (max) value goes out chunk by chunk, never built whole.
      size_t from = 0;
      // The row's bytes up to each large cell's offset go first, then that cell's chunks straight
      // to out, so the row is spliced around them.
      for (const LargeCell& c : large) {
        w.raw(row.bytes().data() + from, c.at - from);
        from = c.at;
        if (!out.add(w.bytes())) return false;
        w.bytes().clear();
        if (!write_plp(c.type, c.payload, textsize_, [&out](const uint8_t* p, size_t n) { return out.add(p, n); }))
          return false;
      }
      w.raw(row.bytes().data() + from, row.size() - from);
      ++count;
      ++rows_sent;
      // Moving w into out once it reaches a packet's size keeps the buffer from growing with the
      // result set.
      if (w.size() >= packet_size_) {
        if (!out.add(w.bytes())) return false;
        w.bytes().clear();
      }
      // Attention is checked every 32 rows without waiting, or after every row when row_delay_ms
      // is set, in which case buffered rows are flushed first so the client receives them at that
      // pace.
      if (r.row_delay_ms > 0 || count % 32 == 0) {
        if (r.row_delay_ms > 0) {
          if (!out.add(w.bytes()) || !out.flush()) return false;
          w.bytes().clear();
        }
        if (wait_attention(r.row_delay_ms)) {
          out.add(w.bytes());
          return attention_reply(out);
        }
        if (dead_) return false;
      }
    }
    // DONE_MORE is cleared only on the last result set of a batch without errors; an RPC always
    // has DONEPROC still to come.
    bool last = i + 1 == r.results.size() && r.errors.empty() && !rpc;
    put_done(w, done_tok, uint16_t(done::kCount | (last ? 0 : done::kMore)), kCurCmdSelect, count);
  }
  for (const auto& e : r.errors) put_message(w, true, e, st.name);
  const bool failed = !r.errors.empty();
  uint16_t err = failed ? done::kError : 0;
  if (rpc) {
    put_return_status(w, r.return_status.value_or(0));
    put_done(w, tok::kDoneProc, err, 0, 0);
  } else if (r.results.empty() || failed) {
    // The count flag is set only when rows_affected is given and nothing failed.
    uint16_t cnt = r.rows_affected && !failed ? done::kCount : 0;
    put_done(w, tok::kDone, uint16_t(err | cnt), 0, r.rows_affected.value_or(0));
  }
  if (!out.add(w.bytes()) || !out.finish()) return false;
  // The whole reply goes out before the drop, so the client sees the fatal error.
  if (std::any_of(r.errors.begin(), r.errors.end(), [](const ServerMessage& e) { return e.severity >= 20; })) {
    drop();  // fatal severities end the connection, as on a real server
    return false;
  }
  return true;
}

bool Session::transaction(const Message& m) {
  Reader r(m.payload);
  if (m.payload.size() >= 4) {
    uint32_t total = r.u32();
    r = Reader(m.payload);
    // The first u32 is the headers' total length; r is reset because reading it advanced r, and a
    // length past the payload leaves the headers unskipped.
    if (total <= m.payload.size()) r.skip(total);
  }
  uint16_t request = r.left() >= 2 ? r.u16() : 0;
  Writer w;
  auto env = [&](uint8_t type, uint64_t now, uint64_t before) {
    w.u8(tok::kEnvChange);
    // Length is the type byte, the new value's length byte and value, and the old value's length
    // byte and value.
    w.u16(uint16_t(1 + 1 + (now ? 8 : 0) + 1 + (before ? 8 : 0)));
    w.u8(type);
    w.u8(now ? 8 : 0);
    if (now) w.u64(now);
    w.u8(before ? 8 : 0);
    if (before) w.u64(before);
  };
  if (request == 5) {  // begin
    // Descriptors are tran_ + 0x1000, so the first begin reports 0x1001.
    env(8, ++tran_ + 0x1000, 0);
  } else if ((request == 7 || request == 8) && tran_) {  // commit, rollback
    // Commit or rollback reports the current descriptor as the old value; tran_ is not
    // decremented, so the next begin gets a new one. Without a begin, only the DONE is sent.
    env(request == 7 ? 9 : 10, 0, tran_ + 0x1000);
  }
  put_done(w, tok::kDone, done::kFinal, 0, 0);
  return send_tokens(w.bytes());
}

}  // namespace qz::tdssim
