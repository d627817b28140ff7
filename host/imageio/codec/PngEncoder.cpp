// The PNG encoding module: the only code that links the image codec library (see
// host/imageio/PngEncoderModule.h for why it is loaded apart).
#include "host/imageio/PngEncoderModule.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstring>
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

extern "C" __attribute__((visibility("default"))) bool kestrionDecodePng(const std::vector<unsigned char>& bytes, long long maxPixels,
                                                                          Kestrion::PngEncoderModule::Decoded& decoded, std::string& error)
{
	// The signature alone decides: the decoder would read any other format it knows.
	static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
	if (bytes.size() < sizeof(signature) || !std::equal(signature, signature + sizeof(signature), bytes.begin()))
	{
		error = "the file is no PNG image";
		return false;
	}
	try
	{
		// The header's size is checked before any pixel memory is taken.
		if (bytes.size() >= 24)
		{
			auto be32 = [&](size_t at) { return (static_cast<long long>(bytes[at]) << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]; };
			// Each side may declare up to 2^32 - 1: compare by division, the product could overflow.
			const long long width = be32(16), height = be32(20);
			if (width > maxPixels || height > maxPixels || (width > 0 && height > maxPixels / width))
			{
				error = "the PNG image is larger than allowed";
				return false;
			}
		}
		const cv::Mat mat = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
		if (mat.empty() || mat.dims != 2)
		{
			error = "the PNG image cannot be decoded";
			return false;
		}
		if (mat.depth() != CV_8U && mat.depth() != CV_16U)
		{
			error = "the PNG image has samples of neither 8 nor 16 bits";
			return false;
		}
		decoded.width = mat.cols;
		decoded.height = mat.rows;
		decoded.channels = mat.channels();
		decoded.wide = mat.depth() == CV_16U;
		const size_t row = size_t(mat.cols) * mat.elemSize();
		decoded.data.resize(row * size_t(mat.rows));
		for (int y = 0; y < mat.rows; ++y)
			std::memcpy(decoded.data.data() + size_t(y) * row, mat.ptr(y), row);
		return true;
	}
	catch (const cv::Exception& e)
	{
		error = std::string("the PNG decoder failed: ") + e.what();
	}
	return false;
}

// The entry points' types must stay the ones the loader casts them to.
static_assert(std::is_same_v<decltype(&kestrionEncodePng), Kestrion::PngEncoderModule::EncodeFunction>);
static_assert(std::is_same_v<decltype(&kestrionDecodePng), Kestrion::PngEncoderModule::DecodeFunction>);
