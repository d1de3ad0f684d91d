// The properties of an upstream in the rp config: one row each, read by the
// registry scan, the get-upstream selectors, add-, change- and rm-upstream
// and import-registration. A property is named three ways: the option that
// sets it, the suffix of its key ("rp.upstreams[ALIAS].SUFFIX") and the
// member of the upstream record that shows it.
#ifndef KTRP_UPSTREAM_PROPERTIES_H_
#define KTRP_UPSTREAM_PROPERTIES_H_

#include <string>
#include <string_view>

#include "options.h"

struct UpstreamProperty {
  std::string_view option;  // "-digest"
  std::string_view suffix;  // "cert_digest"
  std::string_view member;  // "digest"; empty for dc_uid, which no record shows
  std::string* value;       // the option's value
  bool* show;               // get-upstream's selector; null for dc_uid
};

// In the order of the lines of an upstream block.
inline constexpr UpstreamProperty kUpstreamProperties[] = {
    {"-dc-uid", "dc_uid", "", &optDcUid, nullptr},
    {"-address", "address", "address", &optAddress, &optShowAddress},
    {"-redirect", "redirect", "redirect", &optRedirect, &optShowRedirect},
    {"-secret", "secret", "secret", &optSecret, &optShowSecret},
    {"-digest", "cert_digest", "digest", &optDigest, &optShowDigest},
    {"-stat", "stat", "stat", &optStat, &optShowStat},
};

// The row of the property whose option sets value (&optAddress, say).
inline const UpstreamProperty& upstreamProperty(const std::string* value) {
  for (const UpstreamProperty& p : kUpstreamProperties)
    if (p.value == value) return p;
  __builtin_unreachable();  // every option value named has a row
}

// The value of -redirect when it was not given: the redirect is then left as
// it is (change-upstream) or not written (add-upstream).
inline constexpr std::string_view kUnsetRedirect = "_UNSET_";

#endif  // KTRP_UPSTREAM_PROPERTIES_H_
