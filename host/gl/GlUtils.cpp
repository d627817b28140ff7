#include "host/gl/GlUtils.h"

namespace Kestrion::GlUtils
{
	NormalizedRange normalizedRange(PixelType type)
	{
		switch (type)
		{
			case PixelType::Byte: return {-128.0, 255.0};
			case PixelType::UByte: return {0.0, 255.0};
			case PixelType::Short: return {-32768.0, 65535.0};
			case PixelType::UShort: return {0.0, 65535.0};
			case PixelType::Int: return {-2147483648.0, 4294967296.0};
			case PixelType::UInt: return {0.0, 4294967296.0};
			default: return {0.0, 1.0};
		}
	}

	double normalizedToStorage(double normalized, PixelType type)
	{
		const NormalizedRange range = normalizedRange(type);
		return normalized * range.scale + range.shift;
	}

	double storageToNormalized(double stored, PixelType type)
	{
		const NormalizedRange range = normalizedRange(type);
		return (stored - range.shift) / range.scale;
	}

	std::string imageAndMaskFetchSource(bool is3D)
	{
		if (is3D)
			return "layout(binding = 0) uniform sampler3D image;\n"
				   "layout(binding = 1) uniform sampler3D mask;\n"
				   "vec4 fetchImage(ivec3 p) { return texelFetch(image, p, 0); }\n"
				   "float fetchMask(ivec3 p) { return texelFetch(mask, p, 0).r; }\n";
		return "layout(binding = 0) uniform sampler2D image;\n"
			   "layout(binding = 1) uniform sampler2D mask;\n"
			   "vec4 fetchImage(ivec3 p) { return texelFetch(image, p.xy, 0); }\n"
			   "float fetchMask(ivec3 p) { return texelFetch(mask, p.xy, 0).r; }\n";
	}
}
