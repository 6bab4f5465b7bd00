#pragma once

// Standard input, output and error as the program starts.

namespace process {

/// Makes sure descriptors 0, 1 and 2 are open, opening /dev/null on each one that is closed, so
/// that no file or socket the program opens later takes its place: with standard output closed,
/// the first socket would be descriptor 1 and get everything the program prints. A closed
/// standard input is opened for writing only, and a closed standard output or error for reading
/// only, so that using one fails as it did while it was closed, instead of reading nothing or
/// losing text without a word. Called first in main(), while the program has one thread and
/// opens nothing else. Returns false when /dev/null cannot be opened; the program then cannot
/// run safely and should end at once.
bool openStandardDescriptors();

} // namespace process
