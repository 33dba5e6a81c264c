-- On a hosted database with an auth schema, copy each new sign-up into users.
-- The embedded server has no such schema: only a notice is raised there.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = 'auth') THEN
        EXECUTE $fn$
            CREATE OR REPLACE FUNCTION public.handle_new_auth_user()
            RETURNS TRIGGER
            LANGUAGE plpgsql
            SECURITY DEFINER
            SET search_path = public
            AS $body$
            BEGIN
                INSERT INTO public.users (user_id, display_name)
                VALUES (NEW.id, COALESCE(NEW.raw_user_meta_data ->> 'full_name', NEW.email))
                ON CONFLICT (user_id) DO NOTHING;
                RETURN NEW;
            END;
            $body$
        $fn$;
        IF EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
                   WHERE n.nspname = 'auth' AND c.relname = 'users') THEN
            EXECUTE 'DROP TRIGGER IF EXISTS on_auth_user_created ON auth.users';
            EXECUTE 'CREATE TRIGGER on_auth_user_created AFTER INSERT ON auth.users '
                    'FOR EACH ROW EXECUTE FUNCTION public.handle_new_auth_user()';
        END IF;
    ELSE
        RAISE NOTICE 'No auth schema: user sync trigger not installed';
    END IF;
END
$$;
