#include "registration/DrrZeroMask.h"

#include <cstdint>

namespace Kestrion::CT
{
	namespace
	{
		template <class T>
		std::shared_ptr<const Mask> zeroMaskOf(std::shared_ptr<const Mask> shotMask)
		{
			return std::make_shared<ProjectionZeroMask<T>>(std::move(shotMask));
		}
	}

	std::optional<PixelType> projectionZeroMaskElementType(PixelType shotPixelType)
	{
		switch (shotPixelType)
		{
		case PixelType::Byte:
		case PixelType::UByte:
		case PixelType::Short:
		case PixelType::UShort:
		case PixelType::Int:
		case PixelType::UInt:
		case PixelType::Float:
		case PixelType::Double: return shotPixelType;
		case PixelType::HFloat: return PixelType::Float;
		}
		return std::nullopt;
	}

	std::shared_ptr<const Mask> makeProjectionZeroMask(PixelType shotPixelType, std::shared_ptr<const Mask> shotMask)
	{
		const auto type = projectionZeroMaskElementType(shotPixelType);
		if (!type)
			return nullptr;
		switch (*type)
		{
		case PixelType::Byte: return zeroMaskOf<std::int8_t>(std::move(shotMask));
		case PixelType::UByte: return zeroMaskOf<std::uint8_t>(std::move(shotMask));
		case PixelType::Short: return zeroMaskOf<std::int16_t>(std::move(shotMask));
		case PixelType::UShort: return zeroMaskOf<std::uint16_t>(std::move(shotMask));
		case PixelType::Int: return zeroMaskOf<std::int32_t>(std::move(shotMask));
		case PixelType::UInt: return zeroMaskOf<std::uint32_t>(std::move(shotMask));
		case PixelType::Double: return zeroMaskOf<double>(std::move(shotMask));
		default: return zeroMaskOf<float>(std::move(shotMask));
		}
	}

	bool isProjectionZeroMask(const Mask* mask, PixelType shotPixelType, const Mask* shotMask)
	{
		const auto* zero = dynamic_cast<const ProjectionZeroMaskBase*>(mask);
		const auto type = projectionZeroMaskElementType(shotPixelType);
		return zero && type && zero->elementType() == *type && zero->shotMask() == shotMask;
	}
}
