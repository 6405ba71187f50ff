/*
 * Encodes a locally built reply to XDR in memory and decodes those bytes into the caller's
 * structure, which ends up with lists of its own, independent of the local ones freed in between.
 */
#include "xattrs_reply.h"

#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "quor_api.h"
#include "xdr_objects.h"

pv_list_t *xattrsVolumes(int n)
{
  auto *pv = static_cast<pv_list_t *>(malloc(sizeof(pv_list_t)));
  pv->List_len = unsigned(n);
  pv->List_val = static_cast<pv_list_element_t *>(calloc(size_t(n), sizeof(pv_list_element_t)));
  // The modulo keeps the number to three digits, so index 1000 gives VOL000 again.
  for (int i = 0; i < n; ++i)
    snprintf(pv->List_val[i].Name, QUOR_PV_NAME_LEN, "VOL%03d", i % 1000);
  return pv;
}

void xattrsReply(quor_xfileattr_t *out)
{
  quor_xfileattr_t sent;
  memset(&sent, 0, sizeof sent);
  sent.SCAttrib[0].NumberOfVVs = 1;
  sent.SCAttrib[0].VVAttrib[0].PVList = xattrsVolumes(2);
  sent.SCAttrib[3].NumberOfVVs = QUOR_MAX_LEVEL_VVS;
  for (auto &vv : sent.SCAttrib[3].VVAttrib)
    vv.PVList = xattrsVolumes(1);
  std::vector<char> wire(64 * 1024);
  XDR x;
  xdrmem_create(&x, wire.data(), unsigned(wire.size()), XDR_ENCODE);
  ASSERT_TRUE(qel_xdr_quor_xfileattr_t(&x, &sent));
  unsigned len = xdr_getpos(&x);
  xdr_destroy(&x);
  quor_FreeXAttributes(&sent);
  // XDR array decoding allocates only where the pointer is null, so leftover bytes here would be
  // taken for existing buffers.
  memset(out, 0, sizeof *out);
  xdrmem_create(&x, wire.data(), len, XDR_DECODE);
  ASSERT_TRUE(qel_xdr_quor_xfileattr_t(&x, out));
  xdr_destroy(&x);
}
