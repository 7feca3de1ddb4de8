/*
 * Sends a message to one agent, a group or every other agent, and turns what became of it into
 * output and an exit status. The handler from define_send notes whether TARGET was given, then
 * send picks the way: --all and @GROUP go through send_to_many, a single id through send_message.
 * Both ways read the body with message_body and take the sender from --from, else OWL, else empty.
 * Without --json, messages sent or queued are told on standard output and other outcomes on
 * standard error.
 */
#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "id_argument.h"
#include "kiv/send.h"
#include "no_perch_text.h"
#include "owl_cli.h"
#include "platform/env.h"

namespace kiv::owl_cli {
namespace {

// Filled by CLI11 from the line. With --all the target field can hold the message instead of an
// id, so read it only after looking at all.
struct SendOptions {
    std::string target;
    std::string body = "-";
    std::optional<std::string> from;
    std::optional<std::string> message_id;  // for another machine's agent: NATS stores a message of an id once
    bool json = false;
    bool all = false;
    bool target_given = false;  // an empty TARGET is an id given (an invalid one), not a missing one
};

// A message for a group ("@reviewers") or for everyone: one line per member reached on standard
// output; the members it did not reach, and errors, on standard error.
int send_to_many(std::optional<std::string> group, const std::string& body_argument, const SendOptions& options,
                 const CommandIo& io) {
    // Read once, before any sending, so standard input is used up a single time and every member
    // gets the same text. The body comes as its own parameter because with --all it may sit in
    // options.target.
    const std::string body = message_body(body_argument, io.in, io.err);
    const std::string from = options.from.value_or(env_var("OWL").value_or(""));
    const auto result = send_to_group(io.home(), group, from, body);
    if (!result) {
        io.err << "owl: " << result.error().message << "\n";
        return EXIT_ERROR;
    }
    bool failed = false;
    // Starts false when there are no members, so an empty group ends with status 1 and not 0.
    bool all_done = !result->members.empty();
    bool told_empty = false;  // an empty message is empty for every member: said once
    for (const MemberOutcome& member : result->members) {
        // A member without an outcome met an error. It is told even with --json, and the loop goes
        // on to report the other members.
        if (!member.outcome) {
            failed = true;
            io.err << "owl: " << shown_safely(member.error.value_or("")) << "\n";
            continue;
        }
        const SendStatus status = member.outcome->status;
        const bool done = status == SendStatus::Sent || status == SendStatus::Queued;
        // One miss is enough: Sent, NoPerch, Queued leaves this false, for a status of 1.
        all_done = all_done && done;
        // Skips only the text. It must come after failed and all_done are updated, or --json would
        // change the exit status.
        if (options.json) continue;
        if (done) {
            io.out << send_text({*member.outcome, member.path}) << "\n";
        } else if (status == SendStatus::NoPerch) {
            io.err << no_perch_text(io.home(), member.target) << "\n";  // it went while the message was on its way
        } else if (!told_empty) {
            io.err << send_text({*member.outcome, member.path}) << "\n";
            told_empty = true;
        }
    }
    if (options.json) {
        if (!print_json(*result, io.out, io.err)) return EXIT_ERROR;
    } else if (result->members.empty()) {
        io.err << (group ? "no agents in group " + shown_safely(*group) : std::string("no other agents")) << "\n";
    }
    // An error outranks a miss: one member in error and another without a perch give 2, not 1.
    if (failed) return EXIT_ERROR;
    return all_done ? EXIT_DONE : EXIT_NOT_DONE;
}

// The order of the cases matters: --all comes first because target may then be the message, and a
// group is taken out before the id check, which is for a single agent. The body is read only once
// the target is accepted, so a wrong id never waits for standard input.
int send(const SendOptions& options, const CommandIo& io) {
    if (options.all) {
        // `owl send --all BODY`: the one word given is the body.
        if (options.body != "-" && options.target_given) {
            io.err << "owl: with --all, give the BODY only (see owl help send)\n";
            return EXIT_ERROR;
        }
        // Words fill TARGET before BODY, so in "owl send --all hello" the message lands in target
        // while body keeps its "-". With no word at all, that "-" makes message_body read standard
        // input.
        return send_to_many(std::nullopt, options.target_given ? options.target : options.body, options, io);
    }
    if (!options.target_given) {
        io.err << "owl: send needs a TARGET, or --all (see owl help send)\n";
        return EXIT_ERROR;
    }
    // "@" names a group: no agent id holds it.
    if (options.target.starts_with('@')) return send_to_many(options.target.substr(1), options.body, options, io);
    // ID@HOST passes here as well, since remote ids are allowed.
    if (auto problem = id_argument_problem(io.home(), options.target, RemoteIds::Allowed)) {
        io.err << "owl: " << *problem << "\n";
        return EXIT_ERROR;
    }
    const std::string body = message_body(options.body, io.in, io.err);
    const std::string from = options.from.value_or(env_var("OWL").value_or(""));
    const auto result = send_message(io.home(), options.target, from, body,
                                     options.message_id ? std::optional<std::string_view>(*options.message_id) : std::nullopt);
    if (!result) {
        io.err << "owl: " << result.error().message << "\n";
        return EXIT_ERROR;
    }
    const SendStatus status = result->outcome.status;
    const bool done = status == SendStatus::Sent || status == SendStatus::Queued;
    // No machine of that name: the words say which have joined, not how to start a local agent.
    const bool no_perch_here = status == SendStatus::NoPerch && !result->joined_hosts;
    if (options.json) {
        // A record that cannot be written ends with 2, even when the message was delivered or is
        // unconfirmed.
        if (!print_json(result->outcome, io.out, io.err)) return EXIT_ERROR;
    } else if (done) {
        io.out << send_text(*result) << "\n";
    } else {
        // An unconfirmed message is not done either, so its text lands here, on standard error.
        io.err << (no_perch_here ? no_perch_text(io.home(), result->outcome.target) : send_text(*result)) << "\n";
    }
    // Tested apart from done so that a script can tell "may have arrived" (3) from "did not" (1),
    // with --json too.
    if (status == SendStatus::Unconfirmed) return EXIT_UNCONFIRMED;
    return done ? EXIT_DONE : EXIT_NOT_DONE;
}

}  // namespace

CommandHandler define_send(CLI::App& command) {
    // Shared between the options CLI11 writes to and the handler, which outlives this call.
    auto options = std::make_shared<SendOptions>();
    CLI::Option* target =
        command.add_option("TARGET", options->target, "Id of the receiving agent, or @GROUP for every member of a group");
    command.add_option("BODY", options->body, "The message; omitted or \"-\" reads standard input");
    command.add_option("--from", options->from, "Sender id (default: $OWL, else empty)")->option_text("ID");
    command.add_option("--message-id", options->message_id,
                       "For ID@HOST: the message's id, as an unconfirmed send printed it, so that a retry is stored "
                       "once (default: a new one)")
        ->option_text("ID");
    command.add_flag("--all", options->all, "Send to every agent but yourself (then give the BODY only)");
    command.add_flag("--json", options->json, "Print the outcome as JSON");
    command.footer(help_notes(
        {"owl send scout \"build finished\"", "echo \"multi-line body\" | owl send scout --from boss",
         "owl send @reviewers \"ready for review\"", "owl send --all \"deploy at noon\" --json"},
        {{"0", "Sent to an agent that is live (over TCP, or into the spool it reads), or queued for one that is "
               "not (with @GROUP or --all: for every member)."},
         {"1", "No perch named TARGET, no member, or the message is empty: said on standard error (with --json "
               "the record is on standard output)."},
         {"2", "A usage error (an invalid id, or words beyond the message: put it in quotes) or an error result; "
               "also when standard output cannot be written, though the message may have been delivered all the "
               "same."},
         {"3", "For ID@HOST: the message may arrive, since the NATS server did not confirm storing it; sent again "
               "with the --message-id it printed within 2 minutes, it is stored once."}},
        {{"OWL", "The sender when --from is not given."}, HOME_VARIABLE_ROW}));
    // The option pointer belongs to the command, so the handler must run while that CLI::App still
    // exists.
    return [options, target](const CommandIo& io) {
        options->target_given = target->count() > 0;
        return send(*options, io);
    };
}

}  // namespace kiv::owl_cli
