// The decoder a context gets for its coding, and what both decoders share.
#include "platform/mpp/decoder_impl.h"

namespace mpp_standin {

// Picks a decoder for a coding and holds the behaviour decoders have in common: data calls refused
// with MPP_ERR_PERM, the split-parse setting, opening a libavcodec decoder and copying a layout
// into a frame. CreateDecoder sends H.264 and H.265 to the stream decoder and MJPEG to the task
// decoder. The free functions at the end let the context code work through a DecoderImpl pointer
// without the class definition.
MPP_RET DecoderImpl::PutPacket(Packet* /*packet*/) { return MPP_ERR_PERM; }

MPP_RET DecoderImpl::GetFrame(Frame** out) {
  *out = nullptr;
  return MPP_ERR_PERM;
}

MPP_RET DecoderImpl::Poll(MppPortType /*port*/) { return MPP_ERR_PERM; }

MPP_RET DecoderImpl::Dequeue(MppPortType /*port*/, MppTask* out) {
  *out = nullptr;
  return MPP_ERR_PERM;
}

MPP_RET DecoderImpl::Enqueue(MppPortType /*port*/, MppTask /*task*/) { return MPP_ERR_PERM; }

MPP_RET DecoderImpl::Control(MpiCmd cmd, MppParam param) {
  switch (cmd) {
    case MPP_DEC_GET_CFG:
      if (param == nullptr) return MPP_ERR_NULL_PTR;
      // Only split_parse is exchanged; the other fields of the caller's structure stay as they
      // were.
      static_cast<DecCfg*>(param)->split_parse = split_parse_ ? 1 : 0;
      return MPP_OK;
    case MPP_DEC_SET_CFG:
      if (param == nullptr) return MPP_ERR_NULL_PTR;
      split_parse_ = static_cast<DecCfg*>(param)->split_parse != 0;
      return MPP_OK;
    // Accepted without any effect here, so a caller that goes through these steps sees success.
    case MPP_DEC_SET_EXT_BUF_GROUP:
    case MPP_DEC_SET_INFO_CHANGE_READY:
      return MPP_OK;
    default:
      return MPP_NOK;
  }
}

MPP_RET DecoderImpl::OpenCodec(AVCodecID id, AvCodecContextPtr* ctx) {
  QuietLibavOnce();
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return MPP_ERR_INIT;
  // The context is stored with the caller at once, so if a later step fails it stays there
  // unopened and its owner frees it.
  ctx->reset(avcodec_alloc_context3(codec));
  if (!*ctx) return MPP_ERR_MALLOC;
  // Slice threads only: frame threads take each packet for a whole picture, which a unit the
  // parser cut inside a picture (repeated parameter sets, for one) is not.
  (*ctx)->thread_type = FF_THREAD_SLICE;
  (*ctx)->thread_count = 0;
  (*ctx)->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
  // Asks libavcodec to abort on the errors it detects; the other codecs are not given this flag.
  if (id == AV_CODEC_ID_MJPEG) (*ctx)->err_recognition |= AV_EF_EXPLODE;
  return avcodec_open2(ctx->get(), codec, nullptr) < 0 ? MPP_ERR_INIT : MPP_OK;
}

void DecoderImpl::FillGeometry(Frame* frame, const Layout& layout) {
  frame->width = layout.width;
  frame->height = layout.height;
  frame->hor_stride = layout.hor_stride;
  frame->ver_stride = layout.ver_stride;
  frame->buf_size = layout.buf_size;
  frame->fmt = layout.fmt;
}

void DecoderDeleter::operator()(DecoderImpl* dec) const { delete dec; }

DecoderPtr CreateDecoder(MppCodingType coding, MPP_RET* ret) {
  switch (coding) {
    case MPP_VIDEO_CodingAVC:
    case MPP_VIDEO_CodingHEVC:
      return CreateStreamDecoder(coding, ret);
    case MPP_VIDEO_CodingMJPEG:
      return CreateJpegTaskDecoder(ret);
    default:
      *ret = MPP_ERR_VALUE;
      return nullptr;
  }
}

MPP_RET DecoderPutPacket(DecoderImpl* dec, Packet* packet) { return dec->PutPacket(packet); }
MPP_RET DecoderGetFrame(DecoderImpl* dec, Frame** frame) { return dec->GetFrame(frame); }
// The timeout ends here: Poll receives only the port, so the value has no influence on the result.
MPP_RET DecoderPoll(DecoderImpl* dec, MppPortType port, MppPollType /*timeout*/) {
  return dec->Poll(port);
}
MPP_RET DecoderDequeue(DecoderImpl* dec, MppPortType port, MppTask* task) {
  return dec->Dequeue(port, task);
}
MPP_RET DecoderEnqueue(DecoderImpl* dec, MppPortType port, MppTask task) {
  return dec->Enqueue(port, task);
}
MPP_RET DecoderReset(DecoderImpl* dec) { return dec->Reset(); }
MPP_RET DecoderControl(DecoderImpl* dec, MpiCmd cmd, MppParam param) {
  return dec->Control(cmd, param);
}

}  // namespace mpp_standin
