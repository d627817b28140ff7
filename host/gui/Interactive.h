#pragma once
// An object of a view together with the manipulator that edits it: the view draws the object
// through the wrapper, and the wrapper shows or hides both. With the owning flag the wrapper
// deletes the object and the manipulator when it dies; without it, their maker keeps them.
#include "host/gui/Manipulators.h"
#include "host/lib/GlObject.h"

namespace Kestrion
{
	class InteractiveObject : public GlObject
	{
	public:
		/// `object` must not be null; `manipulator` may be.
		InteractiveObject(GlObject* object, Manipulator* manipulator, bool owning);
		~InteractiveObject() override;
		InteractiveObject(const InteractiveObject&) = delete;
		InteractiveObject& operator=(const InteractiveObject&) = delete;

		GlObject* object() const { return m_object; }
		Manipulator* manipulator() const { return m_manipulator; }
		bool owning() const { return m_owning; }

		void draw(GlView& view) override;
		Geometry::AlignedBox bounds() const override { return m_object->bounds(); }
		std::string typeName() const override { return "Interactive" + m_object->typeName(); }
		void setVisible(bool visible) override;
		bool visible() const override { return m_object->visible(); }

	private:
		GlObject* m_object;
		Manipulator* m_manipulator;
		bool m_owning;
	};

	/// The wrapper typed by its object and manipulator.
	template <class T, class M>
	class Interactive : public InteractiveObject
	{
	public:
		Interactive(T* object, M* manipulator, bool owning)
			: InteractiveObject(object, manipulator, owning)
		{
		}
		T* annotation() const { return static_cast<T*>(object()); }
		M* manipulator() const { return static_cast<M*>(InteractiveObject::manipulator()); }
	};
}
