/*
 * Defines the option values shared by the program's commands: strings start empty, flags false,
 * optSetThreshold at -1 and optRedirect at "_UNSET_".
 */
#include "options.h"

#include "files.h"

std::string optDcUid, optAlias, optAddress, optRedirect = "_UNSET_", optSecret, optDigest, optStat;
std::string optFile, optRegId, optDomain;
std::string optWeightForName, optSetWeightForName, optRemoveName;
// optJson picks JSON output in allUpstreamUids and getUpstream.
bool optGetThreshold = false, optWeights = false, optJson = false;
int64_t optSetThreshold = -1;
bool optShowAlias = false, optShowAddress = false, optShowRedirect = false, optShowStat = false,
     optShowSecret = false, optShowDigest = false;

