// The platform's side of a provider in system-extension mode, as a stand-in:
// it finds the provider class through the bundle's property list, creates
// the provider on the main queue and, when a test asks, calls the
// provider's operations there.
//
// Tests talk to it over a stream socket whose descriptor number they put in
// the environment variable ZUNOR_HOST_CONTROL_FD, one line per command:
//   call <operation>   calls that operation, such as "commandServer.get"
//   release            releases the platform's reference to the provider
// Each command is carried out as work of the main queue, after the work
// queued before it, and answered with one line: "done <command>", followed
// by " -> <outcome>" where the operation gives one, or "error <text>".
#pragma once

namespace zunor::host {

// Called from +[NEProvider startSystemExtensionMode], inside the entry's
// autorelease pool.
void startProviderHost();

}  // namespace zunor::host
