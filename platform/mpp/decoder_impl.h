// The decoder back ends of the stand-in, on libavcodec, behind the interface the context hands
// the MPI's calls to: StreamDecoder (stream_decoder.cc) decodes H.264/H.265 through
// decode_put_packet / decode_get_frame, JpegTaskDecoder (jpeg_task_decoder.cc) MJPEG through the
// task ports. A call of the other interface is refused with MPP_ERR_PERM.
//
// Threads: one caller thread at a time, as the MPI has it; StreamDecoder decodes on a thread of
// its own behind it.
#pragma once

#include "platform/mpp/decoded_picture.h"
#include "platform/mpp/mpp_internal.h"

namespace mpp_standin {

class DecoderImpl {
 public:
  DecoderImpl() = default;
  DecoderImpl(const DecoderImpl&) = delete;
  DecoderImpl& operator=(const DecoderImpl&) = delete;
  virtual ~DecoderImpl() = default;

  // Put/get interface.
  virtual MPP_RET PutPacket(Packet* packet);
  virtual MPP_RET GetFrame(Frame** out);
  // Task interface; Dequeue gives MPP_OK with a null task when none is available.
  virtual MPP_RET Poll(MppPortType port);
  virtual MPP_RET Dequeue(MppPortType port, MppTask* out);
  virtual MPP_RET Enqueue(MppPortType port, MppTask task);

  virtual MPP_RET Reset() = 0;
  // The configuration record (split parsing), and the commands a decoder without use for them
  // accepts: an external buffer group, the acknowledgement of an info change. MPP_NOK otherwise.
  virtual MPP_RET Control(MpiCmd cmd, MppParam param);

 protected:
  // A libavcodec decoder for `id` in *ctx: slice threads only, damaged pictures come out (they
  // are flagged by errinfo), a damaged JPEG is an error.
  static MPP_RET OpenCodec(AVCodecID id, AvCodecContextPtr* ctx);
  static void FillGeometry(Frame* frame, const Layout& layout);

  bool split_parse_ = false;
};

// Null with *ret set when the codec cannot be opened.
DecoderPtr CreateStreamDecoder(MppCodingType coding, MPP_RET* ret);  // H.264 or H.265
DecoderPtr CreateJpegTaskDecoder(MPP_RET* ret);

}  // namespace mpp_standin
