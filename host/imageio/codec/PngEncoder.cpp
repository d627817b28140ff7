// The PNG encoding module: the only code that links the image codec library (see
// host/imageio/PngEncoderModule.h for why it is loaded apart).
#include "host/imageio/PngEncoderModule.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <type_traits>

extern "C" __attribute__((visibility("default"))) bool kestrionEncodePng(const Kestrion::PngEncoderModule::Pixels& pixels,
                                                                          std::vector<unsigned char>& bytes, std::string& error)
{
	try
	{
		// The matrix only views the caller's pixels: nothing is copied before encoding.
		const cv::Mat mat(pixels.height, pixels.width, CV_MAKETYPE(pixels.wide ? CV_16U : CV_8U, pixels.channels),
		                  const_cast<void*>(pixels.data));
		if (cv::imencode(".png", mat, bytes))
			return true;
		error = "the PNG encoder failed";
	}
	catch (const cv::Exception& e)
	{
		error = std::string("the PNG encoder failed: ") + e.what();
	}
	return false;
}

// The entry point's type must stay the one the loader casts it to.
static_assert(std::is_same_v<decltype(&kestrionEncodePng), Kestrion::PngEncoderModule::EncodeFunction>);
